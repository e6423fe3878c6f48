#pragma once

#include <typeinfo>

// The object as a T when it is of exactly the class T, else null. The type's identity alone is
// compared: a class whose type information exists twice (in a loaded module) answers null here.
template <class T, class From> T* objectOfExactly(From* object) {
    return object != nullptr && &typeid(*object) == &typeid(T) ? static_cast<T*>(object) : nullptr;
}

// The object as a T, or null. An object of exactly the class T (what the hot paths are handed)
// answers at once, by its type; any other asks the run-time type information.
template <class T, class From> T* objectAs(From* object) {
    if (T* exact = objectOfExactly<T>(object)) {
        return exact;
    }
    return dynamic_cast<T*>(object);
}
