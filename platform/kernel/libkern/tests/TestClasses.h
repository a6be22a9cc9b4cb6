#pragma once
// A small class hierarchy shared by the object-model tests and the test kext they load.
#include "platform/kernel/libkern/OSObject.h"

class TestAnimal : public OSObject {
    OSDeclareAbstractStructors(TestAnimal);

public:
    virtual const char* sound() const = 0;
};

class TestDog : public TestAnimal {
    OSDeclareDefaultStructors(TestDog);

public:
    const char* sound() const override { return "woof"; }
    // Counts frees, to show that the last release frees exactly once.
    static inline int freed = 0;

protected:
    void free() override
    {
        ++freed;
        TestAnimal::free();
    }
};
