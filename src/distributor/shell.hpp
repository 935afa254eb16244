// The engine's task: the asynchronous shell around the synchronous `Distributor`.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "distributor/distributor.hpp"
#include "runtime/channel.hpp"

namespace quelmar {

// How many connector calls may wait in the engine's own backlog (beyond the connector's channel)
// before the engine stops taking new input.
inline constexpr std::size_t CONNECTOR_BACKLOG_LIMIT = 64;

// The engine's main loop. Runs one queue step, then, turn after turn, waits for the first of: an
// input, a delivery report, the end of the retry delay, the watchdog deadline (both recomputed
// every turn from the engine; a fair choice among those ready), hands it to the engine together
// with up to 32 inputs and reports that are ready already, runs one queue step (which writes the
// message logs the turn changed, once each) and performs the engine's effects in order. Returns when the input channel is
// closed.
//
// The engine never waits on the tasks it feeds, because they feed it in turn: the connector
// reports deliveries, and the transport's events reach the engine's input. Had the engine waited
// for room in the connector's channel while the connector waited for room in the engine's input
// (full of forwarded transport events), a burst of pushes would stall the daemon for good. So:
// - transport commands and connector calls go through an engine-owned backlog per task, each
//   passed on in order by its own coroutine that waits for room in that task's channel (when the
//   task is gone, each message is dropped after the error line "transport task is gone" or
//   "connector task is gone");
// - the connector reports deliveries on `delivered`, a channel the engine reads on every turn;
// - while the connector backlog holds `connector_backlog_limit` calls or more, the engine takes
//   nothing from `input` (delivery reports and the timers still come in). New pushes then wait in
//   the input channel and, behind it, in the transport and the server's connection, which bounds
//   the memory a flood can take; the connector keeps draining, so the pause always ends.
// Change notifications are sent without waiting (dropped when their channel is full or closed).
//
// The engine's deadlines are read as std::chrono::steady_clock instants (the runtime's timers).
boost::asio::awaitable<void> run(Distributor& engine, runtime::Receiver<Input> input,
                                 runtime::Receiver<Input> delivered,
                                 runtime::Sender<TransportCommand> transport,
                                 runtime::Sender<ConnectorCall> connector,
                                 runtime::Sender<Notify> notify,
                                 std::size_t connector_backlog_limit = CONNECTOR_BACKLOG_LIMIT);

}  // namespace quelmar
