#pragma once
// A small expected-like result: a value or the reason there is none. (std::expected arrives with
// C++23; g++ 12 in C++20 mode has none.)
//
// How each layer fails:
// - `platform` talks to the kernel and returns what the kernel said: an errno, alone
//   (`Expected<T, int>`) or with the place it concerns (`PathError`, `WriteError`, `ReadError`).
//   It writes no sentence, because only its caller knows which step of a job failed.
// - `archive`, `server`, `install` and everything above return the user's text
//   (`Expected<T>` = `Expected<T, std::string>`): the exact message the failure screen and the
//   command line show. They turn a platform error into a sentence where they receive it.
// - A failure passes up unchanged with `propagate`; nothing reports through a `bool` and a text
//   out-parameter.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vornale {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

inline Unexpected<std::string> fail(std::string message) {
    return {std::move(message)};
}

template <class T, class E = std::string>
class Expected;

// Hands a failure on as it is: `if (!made) { return propagate(std::move(made)); }`.
template <class T, class E>
Unexpected<E> propagate(Expected<T, E>&& failed) {
    return {std::move(failed).error()};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}
    Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    template <class U>
    Expected(Unexpected<U> u)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(storage_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(storage_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(storage_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!has_value());
        return std::get<1>(storage_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(storage_));
    }

private:
    std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class U>
    Expected(Unexpected<U> u)  // NOLINT(google-explicit-constructor)
        : error_(E(std::move(u.error))), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    const E& error() const& {
        assert(failed_);
        return error_;
    }
    E&& error() && {
        assert(failed_);
        return std::move(error_);
    }

private:
    E error_{};
    bool failed_ = false;
};

using Status = Expected<void>;

}  // namespace vornale
