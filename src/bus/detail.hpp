// Inside the bus layer only: the state behind a Connection handle and the sd-bus RAII helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bus/object.hpp"
#include "quelmar/error.hpp"

namespace quelmar::bus::detail {

inline Error sd_error(int r, std::string step) {
    return Error::from_errno(-r).context(std::move(step));
}

struct SlotDeleter {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct ConnectionState;

// One served object path: its interfaces and the sd-bus slot of its message callback.
struct ObjectNode {
    ConnectionState* owner = nullptr;
    std::string path;
    std::vector<Interface> interfaces;
    SlotPtr slot;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
    ConnectionState(boost::asio::any_io_executor ex, sd_bus* b, int fd);
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // Waits for what sd-bus asks for next (socket readable/writable, its deadline). Cheap and
    // idempotent; never dispatches by itself.
    void arm();
    // Dispatches everything sd-bus has for us, then arms again.
    void process();
    // Marks the connection lost: logs once, stops waiting.
    void lost(int r);
    // Sends a message and arms again.
    Status send(sd_bus_message* m);

    boost::asio::any_io_executor executor;
    sd_bus* bus;
    boost::asio::posix::stream_descriptor socket;
    boost::asio::steady_timer timer;
    bool waiting_read = false;
    bool waiting_write = false;
    std::uint64_t armed_deadline = UINT64_MAX;  // CLOCK_MONOTONIC microseconds; MAX: none
    std::uint64_t timer_generation = 0;
    bool processing = false;
    bool process_posted = false;  // a turn of dispatching is queued on the executor
    bool closed = false;
    std::optional<Error> lost_cause;  // set when the bus dropped the connection
    std::vector<std::function<void(const Error&)>> lost_handlers;
    std::map<std::string, std::unique_ptr<ObjectNode>> objects;

    // Calls handed to method handlers and not answered yet, in all and per sender; a sender is
    // listed only while it has some. `refused` holds the senders refused since their count last
    // fell to zero (at most REFUSED_NAMED_LIMIT of them), so that a flood is logged once;
    // `refused_unnamed` tells that more were refused than it holds.
    std::size_t handlers_running = 0;
    std::map<std::string, std::size_t, std::less<>> handlers_by_sender;
    std::set<std::string, std::less<>> refused;
    bool refused_unnamed = false;
};

// The sd-bus message callback of every object we serve (object.cpp).
int on_object_message(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

}  // namespace quelmar::bus::detail
