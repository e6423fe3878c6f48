#pragma once

#include <typeinfo>

// The object as a T, or null. An object of exactly the class T (what the hot paths are handed)
// answers at once, by its type; any other asks the run-time type information.
template <class T, class From> T* objectAs(From* object) {
    if (object != nullptr && typeid(*object) == typeid(T)) {
        return static_cast<T*>(object);
    }
    return dynamic_cast<T*>(object);
}
