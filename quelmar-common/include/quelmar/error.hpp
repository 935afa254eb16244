// Errors are values. An `Error` carries a chain of messages, outermost first: each layer that
// passes an error on adds what it was doing ("writing /x/state.json.tmp") in front of the cause
// ("No space left on device"). Displayed, the chain is joined by ": ".
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quelmar {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error for a failed system call: the text of `errno_value` as strerror gives it (for
    // example "Permission denied").
    static Error from_errno(int errno_value);
    static Error from_code(const std::error_code& ec);

    // Returns this error with `outer` as its new outermost context.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // The whole chain, outermost first, joined by ": ".
    [[nodiscard]] std::string to_string() const;
    // The outermost message only.
    [[nodiscard]] const std::string& message() const { return chain_.front(); }
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    // The start-up failure report: "Error: {outer}" then, when there are causes, an empty line,
    // "Caused by:" and one cause per line.
    [[nodiscard]] std::string report() const;

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
};

// The result of an operation that can fail: a value or an `Error`.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    // Adds a context to the error, if any.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

    Result context(std::string outer) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(outer));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quelmar
