// The engine's task: the asynchronous shell around the synchronous `Distributor`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "distributor/distributor.hpp"
#include "runtime/channel.hpp"

namespace quelmar {

// The engine's main loop. Runs one queue step, then, turn after turn, waits for the first of: an
// input, the end of the retry delay, the watchdog deadline (both recomputed every turn from the
// engine; a fair choice among those ready), hands it to the engine, runs one queue step and
// performs the engine's effects in order: transport commands and connector calls with a waiting
// send (while their channel is full nothing else is handled; when their task is gone the message
// is dropped after an error line), change notifications without waiting (dropped when their
// channel is full or closed). Returns when the input channel is closed.
//
// The engine's deadlines are read as std::chrono::steady_clock instants (the runtime's timers).
boost::asio::awaitable<void> run(Distributor& engine, runtime::Receiver<Input> input,
                                 runtime::Sender<TransportCommand> transport,
                                 runtime::Sender<ConnectorCall> connector,
                                 runtime::Sender<Notify> notify);

}  // namespace quelmar
