// A class that only exists in a shared object loaded at run time, as a kext's classes do.
#include "platform/kernel/libkern/tests/TestClasses.h"

class TestKextPuppy : public TestDog {
    OSDeclareDefaultStructors(TestKextPuppy);

public:
    const char* sound() const override { return "yip"; }
};

OSDefineMetaClassAndStructors(TestKextPuppy, TestDog);
