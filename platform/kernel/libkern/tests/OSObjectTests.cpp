/*
 * Checks the run-time class system of the kernel object model: casts along the class chain,
 * reference counting, lookup and creation by name, and classes that arrive with a shared object.
 * The tests share process-wide state, namely the class registry, the per-class instance counts and
 * TestDog::freed, so counts are compared with values read when a test starts. The two macros below
 * define the metaclasses for the classes declared in TestClasses.h.
 */
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/tests/TestClasses.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

OSDefineMetaClassAndAbstractStructors(TestAnimal, OSObject);
OSDefineMetaClassAndStructors(TestDog, TestAnimal);

namespace {

TEST(OSObjectTests, DynamicCastFollowsTheClassChain)
{
    OSObject* dog = OSTypeAlloc(TestDog);
    ASSERT_NE(dog, nullptr);
    const OSObject* constDog = dog;
    EXPECT_EQ(OSDynamicCast(TestDog, dog), dog);
    EXPECT_EQ(OSDynamicCast(TestAnimal, dog), dog);
    // Going through the const pointer shows that the cast also accepts a pointer to const.
    EXPECT_EQ(OSDynamicCast(OSObject, constDog), dog);
    EXPECT_EQ(OSDynamicCast(OSString, dog), nullptr);
    EXPECT_EQ(OSDynamicCast(TestDog, static_cast<OSObject*>(nullptr)), nullptr);

    const OSString* text = OSString::withCString("x");
    const OSSymbol* symbol = OSSymbol::withCString("y");
    EXPECT_EQ(OSDynamicCast(TestAnimal, text), nullptr);
    // The real class of the object decides: a symbol passes as an OSString, while a plain string
    // does not pass as an OSSymbol.
    EXPECT_EQ(OSDynamicCast(OSString, symbol), symbol);
    EXPECT_EQ(OSDynamicCast(OSSymbol, text), nullptr);
    EXPECT_TRUE(TestDog::metaClass->isSubclassOf(OSObject::metaClass));
    EXPECT_FALSE(TestAnimal::metaClass->isSubclassOf(TestDog::metaClass));
    text->release();
    symbol->release();
    dog->release();
}

TEST(OSObjectTests, TheLastReleaseFreesOnceAndInstancesAreCounted)
{
    const unsigned before = TestDog::metaClass->getInstanceCount();
    const int freedBefore = TestDog::freed;
    OSObject* dog = OSTypeAlloc(TestDog);
    EXPECT_EQ(dog->getRetainCount(), 1);
    EXPECT_EQ(TestDog::metaClass->getInstanceCount(), before + 1);
    // The count goes from 1 to 2 and back to 1, so free() must not have run yet.
    dog->retain();
    dog->release();
    EXPECT_EQ(TestDog::freed, freedBefore);
    OSSafeReleaseNULL(dog);
    EXPECT_EQ(dog, nullptr);
    EXPECT_EQ(TestDog::freed, freedBefore + 1);
    EXPECT_EQ(TestDog::metaClass->getInstanceCount(), before);
}

TEST(OSObjectTests, ClassesAreFoundByNameAndAbstractOnesCannotBeMade)
{
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("TestDog"), TestDog::metaClass);
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("OSDictionary"), OSDictionary::metaClass);
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("NoSuchClass"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("TestAnimal"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);

    OSObject* dog = OSMetaClass::allocClassWithName("TestDog");
    // A cast of null gives null, so this one check covers both a failed allocation and an object
    // of the wrong class.
    ASSERT_NE(OSDynamicCast(TestDog, dog), nullptr);
    EXPECT_STREQ(dog->getMetaClass()->getClassName(), "TestDog");
    EXPECT_EQ(OSMetaClass::checkMetaCastWithName("TestAnimal", dog), dog);
    EXPECT_EQ(OSMetaClass::checkMetaCastWithName("OSString", dog), nullptr);
    dog->release();
}

TEST(OSObjectTests, AClassOfALoadedKextIsFoundByNameAndUnregisteredWhenUnloaded)
{
    // The name must be unknown before the load; otherwise the lookup below would not prove that
    // loading registered it.
    ASSERT_EQ(OSMetaClass::getMetaClassWithName("TestKextPuppy"), nullptr);
    void* kext = dlopen(QSX_TEST_KEXT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(kext, nullptr) << dlerror();

    const OSMetaClass* meta = OSMetaClass::getMetaClassWithName("TestKextPuppy");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->getSuperClass(), TestDog::metaClass);
    OSObject* puppy = OSMetaClass::allocClassWithName("TestKextPuppy");
    auto* asDog = OSDynamicCast(TestDog, puppy);
    ASSERT_NE(asDog, nullptr);
    EXPECT_STREQ(asDog->sound(), "yip");
    EXPECT_NE(OSDynamicCast(TestAnimal, puppy), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, puppy), nullptr);
    // The puppy's virtual functions live in the shared object, so its last release has to come
    // before dlclose.
    puppy->release();

    ASSERT_EQ(dlclose(kext), 0);
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("TestKextPuppy"), nullptr);
}

TEST(OSObjectTests, ASecondClassWithATakenNameDoesNotReplaceTheFirst)
{
    // The registry keeps the first class by a name; a duplicate's own objects and casts still work.
    const OSMetaClass impostor("TestDog", OSObject::metaClass, sizeof(OSObject), nullptr);
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("TestDog"), TestDog::metaClass);
}

} // namespace
