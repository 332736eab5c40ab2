// Error values for the core: one human-readable message plus an optional
// underlying cause (an operating-system reason, a format detail) that is kept
// for diagnostics but never shown as part of the message.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace orbisto {

struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;  // may be null

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, Error inner)
        : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}
};

// Either a value or an Error. Deliberately tiny: `ok()`, `value()`, `error()`.
template <class T>
class Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const Error& error() const { return std::get<1>(v_); }
    Error&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// For operations that produce nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace orbisto
