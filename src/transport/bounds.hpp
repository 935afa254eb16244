// How long the names a push server gives may be. Whatever the server sends is held while a push
// is in delivery (by the engine, its budgets, the keep-alive) and written into the message logs
// and the ntfy cursor, so a name beyond these bounds is refused as it is read, before anything
// keeps it.
#pragma once

#include <cstddef>

namespace quelmar::net {

// A push's id (Autopush "version", ntfy "id"). Real Autopush ids, which carry the topic and an
// encrypted routing key, run to about 230 characters; ntfy ids are 12. 1 KiB leaves ample room.
inline constexpr std::size_t PUSH_ID_LIMIT = 1024;

// A channel id (Autopush "channelID", ntfy "topic"). Every channel the daemon uses is its own:
// a 36-character UUID on Autopush, a 12-character topic on ntfy (which allows at most 64).
inline constexpr std::size_t CHANNEL_LIMIT = 128;

// The user agent id an Autopush server gives (32 hex digits on Mozilla's servers), kept in the
// state file and sent back in every hello.
inline constexpr std::size_t UAID_LIMIT = 128;

// A push endpoint an Autopush server gives for a registration, kept in the state file and handed
// to the app. Mozilla's run to about 250 bytes with a VAPID key; 2 KiB leaves ample room.
inline constexpr std::size_t ENDPOINT_LIMIT = 2048;

}  // namespace quelmar::net
