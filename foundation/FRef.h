#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

// Owning handle of one framework object reference.
//
//   FRef<FString> name(new FString("x"));      // adopts the constructor's reference (no retain)
//   FRef<FString> kept = FRef<FString>::retain(FString::stringWithCString("y"));   // borrowed: retains
//   FRef<FString> copy = name;                 // copy retains, destruction releases
//   _name = FRef<FString>::retain(newName);    // setter: retains the new value, then releases the old
//   return name.autorelease();                 // hands the reference to the pool (factories)
//
// Never counts differently from the hand-written retain/release it replaces.
template <class T> class FRef {
public:
    FRef() = default;
    FRef(std::nullptr_t) {}
    explicit FRef(T* adopted) : _object(adopted) {}

    static FRef retain(T* borrowed) {
        if (borrowed != nullptr) {
            borrowed->retain();
        }
        return FRef(borrowed);
    }

    FRef(const FRef& other) : FRef(retain(other._object)) {}
    FRef(FRef&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    FRef(const FRef<U>& other) : FRef(retain(other.get())) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    FRef(FRef<U>&& other) noexcept : _object(other.detach()) {}

    ~FRef() { reset(); }

    FRef& operator=(const FRef& other) {
        FRef held(other); // retain before release, so self-assignment is safe
        swap(held);
        return *this;
    }

    FRef& operator=(FRef&& other) noexcept {
        FRef held(std::move(other));
        swap(held);
        return *this;
    }

    // Drops the held reference and adopts another (null: holds nothing).
    void reset(T* adopted = nullptr) {
        T* old = std::exchange(_object, adopted);
        if (old != nullptr) {
            old->release();
        }
    }

    // Gives up the reference without releasing it; the caller now owns it.
    [[nodiscard]] T* detach() { return std::exchange(_object, nullptr); }

    // Hands the reference to the autorelease pool and returns the object (null stays null).
    T* autorelease() {
        T* object = detach();
        if (object != nullptr) {
            object->autorelease();
        }
        return object;
    }

    void swap(FRef& other) noexcept { std::swap(_object, other._object); }

    T* get() const { return _object; }
    T* operator->() const { return _object; }
    T& operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }

    friend bool operator==(const FRef& a, const FRef& b) { return a._object == b._object; }
    friend bool operator==(const FRef& a, const T* b) { return a._object == b; }

private:
    T* _object = nullptr;
};
