// The transport task: the single owner of the connection to the push server.
//
// It waits for the engine's commands and runs one session at a time, an Autopush session or an
// ntfy subscription depending on the provider. It never reconnects by itself: every end of a
// session is reported to the engine as `Disconnected` (with a reason and whether a retry may
// help), and the engine decides when to send the next `Connect`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "transport/provider.hpp"
#include "distributor/messages.hpp"
#include "transport/timeouts.hpp"
#include "runtime/channel.hpp"

namespace quelmar::autopush {

// The task body. `channels` are the channel ids of the stored registrations (the ntfy topics).
// Returns when the command channel is closed while no session runs, or when the engine is gone.
boost::asio::awaitable<void> run(std::vector<std::string> channels, Provider provider,
                                 runtime::Receiver<TransportCommand> commands,
                                 runtime::Sender<TransportEvent> events,
                                 net::Timeouts timeouts = {});

// Sets up the TLS library once for the whole process, before any connection. A second call only
// logs at debug level.
void install_crypto_provider();

// Applies a new provider between sessions: the ntfy resume cursor is forgotten unless both name
// the same ntfy server (or both are Autopush); then `current` becomes `next`.
void reconfigure(Provider& current, Provider next);

// What the task reports for a session end; nothing for `Reconfigure`. A failure is logged at
// debug only (under `target`, the log target of the protocol in use): the engine, which sees the
// whole series of failures, logs it for the user.
std::optional<TransportEvent> end_event(const SessionEnd& end,
                                        std::string_view target = log::AUTOPUSH);

}  // namespace quelmar::autopush
