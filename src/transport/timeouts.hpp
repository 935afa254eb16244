// The time limits of a push session. The defaults are the daemon's; tests shorten them.
#pragma once

#include <chrono>

namespace quelmar::net {

struct Timeouts {
    using Duration = std::chrono::steady_clock::duration;
    Duration connect = std::chrono::seconds(30);        // TCP, TLS and the upgrade together
    Duration hello = std::chrono::seconds(30);          // sending the Autopush hello
    Duration ping = std::chrono::seconds(300);          // between WebSocket pings (boot time)
    Duration pong = std::chrono::seconds(30);           // hearing from the server after a ping
    Duration write = std::chrono::seconds(30);          // writing one frame
    Duration close = std::chrono::seconds(5);           // waiting for the server's close
    Duration ntfy_silence = std::chrono::seconds(180);  // longest gap between ntfy frames
    Duration first_frame = std::chrono::seconds(5);     // the ntfy check's wait for "open"
    Duration topic_batch = std::chrono::seconds(1);     // ntfy topic changes made into one
};

}  // namespace quelmar::net
