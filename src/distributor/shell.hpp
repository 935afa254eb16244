// The engine's task: the asynchronous shell around the synchronous `Distributor`.
#pragma once

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "distributor/distributor.hpp"
#include "runtime/channel.hpp"
#include "store/file_writer.hpp"

namespace quelmar {

// The engine's main loop. Runs one queue step, then, turn after turn, waits for the first of: an
// input, a report from the connector, the end of the retry delay, the watchdog deadline, the time
// a connector call held for an app may leave (all recomputed every turn from the engine; a fair
// choice among those ready), hands it to the engine together with up to 32 inputs and reports
// that are ready already, runs one queue step (which lets the connector calls go that may, and
// writes the message logs the turn changed, once each) and performs the engine's effects in
// order. Returns when the input channel is closed.
//
// The engine never waits on the tasks it feeds, because they feed it in turn: the connector
// reports the end of every call, and the transport's events reach the engine's input. So:
// - transport commands and connector calls go through an engine-owned backlog per task, each
//   passed on in order by its own coroutine that waits for room in that task's channel (when the
//   task is gone, each message is dropped after the error line "transport task is gone" or
//   "connector task is gone");
// - the connector reports on `delivered`, a channel the engine reads on every turn;
// - the engine never stops taking input: what it gives the connector is bounded by the budget of
//   each app (AppCalls), and a flood of pushes for one app waits in the engine within that app's
//   bound, beyond which it stays unacknowledged for the server to send again.
// Change notifications are sent without waiting (dropped when their channel is full or closed).
//
// With a `writer`, the message logs are written on its thread, never on the loop: each turn's
// changes are handed to it, and the turn's acknowledgements are held, in order, until every
// write handed over so far is done, so that nothing is acknowledged before it is recorded as
// taken; a log's change notification is sent when its write is done. Other transport commands
// (Connect, Disconnect, Register, ...) wait for no write: they keep their place behind the
// acknowledgements held before them for at most 5 s, then go on, so that a disk that stalls
// never holds up the session or trips the watchdog. Connector calls are not held: an app is handed its push without waiting for
// the disk. Without a writer the logs are written in the step itself.
//
// A value on `stop` (the daemon is told to stop) makes the last turn: the delivery reports in
// hand, and those of the calls still with the connector that come within 1 s, are handled (taken
// pushes marked), every message log is written, the writer gets at most 5 s to finish ("the disk
// did not finish writing within 5s; stopping anyway"), and run returns. No new input is taken.
//
// The engine's deadlines are read as std::chrono::steady_clock instants (the runtime's timers).
boost::asio::awaitable<void> run(Distributor& engine, runtime::Receiver<Input> input,
                                 runtime::Receiver<Input> delivered,
                                 runtime::Sender<TransportCommand> transport,
                                 runtime::Sender<ConnectorCall> connector,
                                 runtime::Sender<Notify> notify,
                                 persist::FileWriter* writer = nullptr,
                                 runtime::Receiver<std::monostate> stop = {});

}  // namespace quelmar
