// The management interface as quelmarctl sees it: a session-bus connection, the check that the
// daemon is there, and one typed call per Manager1 method. Only org.quelmar.Manager is called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "bus/connection.hpp"
#include "bus/value.hpp"
#include "quelmar/bus_names.hpp"
#include "quelmar/error.hpp"

namespace quelmar::ctl {

// Exit statuses of quelmarctl.
enum Exit : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_UNREACHABLE = 3 };

// The first words of the error of a daemon that is not there, so callers can tell it from an
// error the daemon answered with.
inline constexpr const char* NOT_RUNNING = "quelmard is not running";

// 3 when `error` says the daemon (or the bus) cannot be reached, else 1.
int exit_status_for(const Error& error);
// What to print for an error, and for an unreachable daemon how to start it.
void report(const Error& error);

class ManagerClient {
  public:
    // Connects to the session bus and checks that someone owns org.quelmar.Manager.
    static boost::asio::awaitable<Result<ManagerClient>> connect(
        boost::asio::any_io_executor executor);

    [[nodiscard]] const bus::Connection& connection() const { return bus_; }

    boost::asio::awaitable<Result<std::vector<bus::Dict>>> list_registrations();
    boost::asio::awaitable<Result<std::int32_t>> status();
    boost::asio::awaitable<Result<std::string>> error_message();
    boost::asio::awaitable<Result<std::vector<bus::Dict>>> list_messages(std::string token);
    boost::asio::awaitable<Result<bus::Dict>> message_payload(std::string token, std::string id);
    boost::asio::awaitable<Status> remove_registration(std::string token);
    boost::asio::awaitable<Status> clear_messages(std::string token);
    boost::asio::awaitable<Result<bool>> record_payloads();
    boost::asio::awaitable<Status> set_record_payloads(bool enabled);
    boost::asio::awaitable<Result<bus::Dict>> provider();
    // The daemon's answer: empty on success, else why not.
    boost::asio::awaitable<Result<std::string>> set_provider(std::string kind, std::string url,
                                                             std::string username,
                                                             std::string password,
                                                             bool keep_password);
    boost::asio::awaitable<Result<std::vector<std::int32_t>>> activity();
    boost::asio::awaitable<Status> reconnect();

    // The full token of the registration that `token` names exactly or as the only prefix.
    boost::asio::awaitable<Result<std::string>> resolve_token(std::string token);
    // The full id of the push in the history of `token` that `id` names exactly or as the only
    // prefix.
    boost::asio::awaitable<Result<std::string>> resolve_message_id(std::string token,
                                                                   std::string id);

  private:
    explicit ManagerClient(bus::Connection bus) : bus_(std::move(bus)) {}
    boost::asio::awaitable<Result<bus::Message>> call(bus::Message message);
    Result<bus::Message> method(const char* member) const;

    bus::Connection bus_;
};

// The full id of the push among `messages` (ListMessages) that `id` names exactly or as the only
// prefix.
Result<std::string> resolve_message_id(const std::vector<bus::Dict>& messages, std::string id);

// A D-Bus value as JSON: strings, numbers, booleans, arrays and objects (a{sv}).
boost::json::value to_json(const bus::Value& value);
boost::json::object to_json(const bus::Dict& dict);

// Typed reads from a dictionary, with a default when the key is missing or of another type.
std::string dict_string(const bus::Dict& d, const char* key);
bool dict_bool(const bus::Dict& d, const char* key);
std::int64_t dict_int(const bus::Dict& d, const char* key);

}  // namespace quelmar::ctl
