// A value or the text of the failure that prevented it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quenby {

// The text of a failure, as the user or the log should see it.
struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check(); return std::get<0>(state_); }
    const T& value() const& { check(); return std::get<0>(state_); }
    T&& value() && { check(); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The failure's text; empty when there was none.
    const std::string& error() const noexcept {
        static const std::string none;
        return ok() ? none : std::get<1>(state_).text;
    }

private:
    void check() const {
        if (!ok()) throw std::logic_error("no value: " + std::get<1>(state_).text);
    }
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }

    const std::string& error() const noexcept {
        static const std::string none;
        return error_ ? error_->text : none;
    }

private:
    std::optional<Error> error_;
};

}  // namespace quenby

namespace quenby {

// Success without a value, or an error text.
using Status = Result<void>;

inline Status ok() { return {}; }
inline Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace quenby
