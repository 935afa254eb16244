// The time limits of a push session. The defaults are the daemon's; tests shorten them.
#pragma once

#include <chrono>

namespace quelmar::net {

struct Timeouts {
    using Duration = std::chrono::steady_clock::duration;
    Duration connect = std::chrono::seconds(30);        // TCP, TLS and the upgrade together
    Duration hello = std::chrono::seconds(30);          // sending the Autopush hello
    // Between WebSocket pings (boot time) when the engine names no network whose keep-alive is
    // learned.
    Duration ping = std::chrono::seconds(300);
    Duration pong = std::chrono::seconds(30);           // hearing from the server after a ping
    Duration write = std::chrono::seconds(30);          // writing one frame
    Duration close = std::chrono::seconds(5);           // waiting for the server's close
    Duration ntfy_silence = std::chrono::seconds(180);  // longest gap between ntfy frames
    Duration first_frame = std::chrono::seconds(5);     // the ntfy check's wait for "open"
    Duration topic_batch = std::chrono::seconds(1);     // ntfy topic changes made into one
    // The learned keep-alive intervals run this many times faster (QUELMAR_KEEPALIVE_SCALE, for
    // tests): what is learned and kept stays in the network's own time.
    double keepalive_scale = 1.0;
};

}  // namespace quelmar::net
