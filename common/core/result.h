#pragma once
// A value, or the error that kept it from being read: the one way a read that
// can fail answers. Marked [[nodiscard]], so a failure cannot be dropped
// unseen; a caller that means to go on regardless says so with valueOr().
#include "errors.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace att {

// The failing side of a Result: `return Failure{e};`.
struct Failure {
    Error error;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : m_v(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return m_v.index() == 0; }
    // Not for values that are themselves tested (a bool, an optional): there
    // `if (result)` would read as the value; such callers ask ok().
    explicit operator bool() const requires(!std::is_same_v<T, bool> && !IsOptional<T>::value) { return ok(); }
    const T &value() const & { return std::get<0>(m_v); }
    T &value() & { return std::get<0>(m_v); }
    T &&value() && { return std::get<0>(std::move(m_v)); }
    const T &operator*() const & { return value(); }
    T &operator*() & { return value(); }
    const T *operator->() const { return &value(); }
    T *operator->() { return &value(); }
    // The value, or fallback when the read failed.
    T valueOr(T fallback) const & { return ok() ? value() : std::move(fallback); }
    // The error; an empty one when the read succeeded.
    Error error() const { return ok() ? Error() : std::get<1>(m_v); }
    // Copies the error into err (when given) and answers whether it is ok.
    bool report(Error *err) const
    {
        if (!ok() && err) *err = std::get<1>(m_v);
        return ok();
    }

private:
    std::variant<T, Error> m_v;
};

} // namespace att
