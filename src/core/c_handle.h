#pragma once
// A C library's object owned the C++ way: freed by the library's own function when its owner
// goes, e.g. core::CHandle<heif_context, heif_context_free>.
#include <memory>

namespace core {

template <auto free_function>
struct FreeWith {
    template <class T>
    void operator()(T* object) const {
        free_function(object);
    }
};

template <class T, auto free_function>
using CHandle = std::unique_ptr<T, FreeWith<free_function>>;

}  // namespace core
