// `quelmarctl selftest`: plays an application and its server against the running daemon. A
// throw-away app (its own bus connection and name, a Connector2 object) registers, waits for its
// endpoint, POSTs one push to it over HTTP(S) like an application server, waits for the push to
// arrive and unregisters. Every step is timed and printed; the first failing step ends the test
// (the registration is still taken back) and is named in the result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ctl/args.hpp"
#include "ctl/client.hpp"

namespace quelmar::ctl {

boost::asio::awaitable<int> selftest(ManagerClient& client, const Invocation& inv);

}  // namespace quelmar::ctl
