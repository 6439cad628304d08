#pragma once
// Until base/expected.hpp has it.
#include <utility>

#include "base/expected.hpp"

namespace vornale {

template <class T, class E>
Unexpected<E> propagate(Expected<T, E>&& failed) {
    return {std::move(failed).error()};
}

}  // namespace vornale
