/*
 * Exercises reference-counted kernel strings, numbers, data and collections, their XML and brace
 * text forms, and their conversion to and from qsx::Value. Most objects are held in a Ref, which
 * gives up the creator's reference at scope exit, so an expected retain count is that one
 * reference plus one for each place in a container. The serialising and conversion tests start
 * from the same sample dictionary, built afresh for each. Symbols are shared across the process by
 * their text, so the symbol test depends on nothing else holding the name it uses.
 */
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/OSSerialize.h"
#include "platform/kernel/libkern/ValueConversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Releases a kernel object at scope exit.
struct Releaser {
    // Takes a pointer to const so that one deleter also serves symbols, which are handed out as
    // const.
    void operator()(const OSObject* o) const
    {
        if (o)
            o->release();
    }
};
// Takes over a reference the caller already owns and does not retain. Wrapping a borrowed pointer,
// such as the result of getObject, would release it once too often.
template <typename T>
using Ref = std::unique_ptr<T, Releaser>;

// A failed serialisation is recorded but does not stop the test, and whatever text was written is
// still returned. The capacity is only a starting size: the sample dictionary's text has 272
// characters.
std::string serialized(const OSObject* o)
{
    Ref<OSSerialize> s(OSSerialize::withCapacity(256));
    EXPECT_TRUE(o->serialize(s.get()));
    return s->text();
}

TEST(OSContainersTests, SymbolsAreInternedWhileTheyLive)
{
    Ref<const OSSymbol> a(OSSymbol::withCString("IOProviderClass"));
    Ref<const OSSymbol> b(OSSymbol::withCString("IOProviderClass"));
    Ref<OSString> text(OSString::withCString("IOProviderClass"));
    Ref<const OSSymbol> c(OSSymbol::withString(text.get()));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get(), c.get());
    EXPECT_TRUE(a->isEqualTo(text.get()));
    EXPECT_TRUE(text->isEqualTo(a.get()));
    EXPECT_TRUE(a->isEqualTo("IOProviderClass"));

    // All three hold the same symbol, so it goes away only with the last of them. The OSString
    // with the same text is a separate object and does not keep it alive.
    a.reset();
    b.reset();
    c.reset();
    // This lookup does not create a symbol, so null proves that the old one has left the pool.
    EXPECT_EQ(OSSymbol::existingSymbolForCString("IOProviderClass"), nullptr);
    Ref<const OSSymbol> again(OSSymbol::withCString("IOProviderClass"));
    // The pool's own entry is not counted as a reference; otherwise a symbol could never die while
    // pooled.
    EXPECT_EQ(again->getRetainCount(), 1);
}

TEST(OSContainersTests, ContainersRetainWhatTheyHoldAndReleaseItOnRemovalAndFree)
{
    Ref<OSString> value(OSString::withCString("v"));
    {
        Ref<OSDictionary> dict(OSDictionary::withCapacity(1));
        Ref<OSArray> array(OSArray::withCapacity(1));
        ASSERT_TRUE(dict->setObject("k", value.get()));
        ASSERT_TRUE(array->setObject(value.get()));
        // One reference from the creator, one from the dictionary and one from the array.
        EXPECT_EQ(value->getRetainCount(), 3);
        dict->removeObject("k");
        EXPECT_EQ(value->getRetainCount(), 2);
        EXPECT_EQ(dict->getObject("k"), nullptr);
        EXPECT_FALSE(dict->setObject("k", nullptr));
        // The array has one entry, so index 5 is past its end. The insertion is refused and takes
        // no reference, as the final count of 1 confirms.
        EXPECT_FALSE(array->setObject(5, value.get()));
    }
    EXPECT_EQ(value->getRetainCount(), 1);
}

TEST(OSContainersTests, DictionaryReplacesEqualKeysAndKeepsInsertionOrder)
{
    Ref<OSDictionary> dict(OSDictionary::withCapacity(2));
    Ref<OSNumber> one(OSNumber::withNumber(1, 32));
    Ref<OSNumber> two(OSNumber::withNumber(2, 32));
    Ref<OSString> keyAsString(OSString::withCString("b"));
    dict->setObject("b", one.get());
    dict->setObject("a", one.get());
    // Replacing keeps the key's first position, so the order stays b, a although b was set last.
    dict->setObject(keyAsString.get(), two.get()); // the same key given as a string
    EXPECT_EQ(dict->getCount(), 2u);
    EXPECT_EQ(dict->getObject("b"), two.get());

    Ref<OSCollectionIterator> it(OSCollectionIterator::withCollection(dict.get()));
    std::string keys;
    // Iterating over a dictionary gives its keys, not its values, and they come back as symbols
    // even where a plain string was passed in.
    while (OSObject* key = it->getNextObject())
        keys += OSDynamicCast(OSSymbol, key)->getCStringNoCopy();
    EXPECT_EQ(keys, "ba");
    // The creator and the entry "a" remain; replacing the value of "b" released the third
    // reference.
    EXPECT_EQ(one->getRetainCount(), 2);
}

TEST(OSContainersTests, AnIteratorOverAChangedCollectionIsInvalidUntilReset)
{
    Ref<OSArray> array(OSArray::withCapacity(2));
    Ref<OSString> s(OSString::withCString("s"));
    array->setObject(s.get());
    array->setObject(s.get());
    Ref<OSCollectionIterator> it(OSCollectionIterator::withCollection(array.get()));
    EXPECT_EQ(it->getNextObject(), s.get());
    // Any iterator made before a removal becomes invalid, even though an entry is still left to
    // visit.
    array->removeObject(0u);
    EXPECT_FALSE(it->isValid());
    // Null therefore means either the end or a changed collection; isValid tells the two apart.
    EXPECT_EQ(it->getNextObject(), nullptr);
    it->reset();
    EXPECT_TRUE(it->isValid());
    EXPECT_EQ(it->getNextObject(), s.get());
    EXPECT_EQ(it->getNextObject(), nullptr);
}

TEST(OSContainersTests, NumbersKeepTheirWidthAndDataItsBytes)
{
    // The value needs 33 bits, so its top bit is dropped to fit the width of 32.
    Ref<OSNumber> n(OSNumber::withNumber(0x1'2345'6789ull, 32));
    EXPECT_EQ(n->unsigned64BitValue(), 0x2345'6789ull);
    EXPECT_EQ(n->numberOfBits(), 32u);
    // Widths outside the accepted range give null rather than a clamped number.
    EXPECT_EQ(OSNumber::withNumber(1, 0), nullptr);
    EXPECT_EQ(OSNumber::withNumber(1, 65), nullptr);

    const unsigned char bytes[] = { 1, 2, 3, 4 };
    Ref<OSData> d(OSData::withBytes(bytes, 4));
    EXPECT_TRUE(d->isEqualTo(bytes, 4));
    // Offset 3 with length 2 would end at 5, past the four bytes. Offset 2 with length 2 ends
    // exactly at the end and is allowed.
    EXPECT_EQ(d->getBytesNoCopy(3, 2), nullptr);
    EXPECT_EQ(static_cast<const unsigned char*>(d->getBytesNoCopy(2, 2))[0], 3);
    // The source is the object's own buffer, which may move as it grows, so appending must cope
    // with that and copy just the original four bytes.
    d->appendBytes(d.get());
    EXPECT_EQ(d->getLength(), 8u);
}

// Builds {"Content": "Apple_HFS", "Partition ID": 2 (32 bits), "Whole": false, "UUID data": <00 ff 10>,
// "list": [true, "a<b&c>"], "empty": {}}.
Ref<OSDictionary> sampleDictionary()
{
    Ref<OSDictionary> dict(OSDictionary::withCapacity(6));
    Ref<OSString> content(OSString::withCString("Apple_HFS"));
    Ref<OSNumber> id(OSNumber::withNumber(2, 32));
    const unsigned char bytes[] = { 0x00, 0xff, 0x10 };
    Ref<OSData> data(OSData::withBytes(bytes, 3));
    Ref<OSArray> list(OSArray::withCapacity(2));
    Ref<OSString> escaped(OSString::withCString("a<b&c>"));
    Ref<OSDictionary> empty(OSDictionary::withCapacity(0));
    // The booleans are shared constants, so no Ref is made for them.
    list->setObject(kOSBooleanTrue);
    list->setObject(escaped.get());
    dict->setObject("Content", content.get());
    dict->setObject("Partition ID", id.get());
    dict->setObject("Whole", kOSBooleanFalse);
    dict->setObject("UUID data", data.get());
    dict->setObject("list", list.get());
    dict->setObject("empty", empty.get());
    // The containers retain what was put in them, so the contents outlive the local references
    // released here.
    return dict;
}

TEST(OSContainersTests, SerialisedTextReadsBackAsAnEqualObject)
{
    Ref<OSDictionary> dict = sampleDictionary();
    const std::string text = serialized(dict.get());
    // Entries follow insertion order, with no white space between them. The bytes 00 ff 10 split
    // into the 6-bit groups 0, 15, 60 and 16, which are A, P, 8 and Q in base64.
    EXPECT_EQ(text,
        "<dict><key>Content</key><string>Apple_HFS</string><key>Partition ID</key><integer size=\"32\">0x2</integer>"
        "<key>Whole</key><false/><key>UUID data</key><data>AP8Q</data><key>list</key><array><true/>"
        "<string>a&lt;b&amp;c&gt;</string></array><key>empty</key><dict></dict></dict>");

    OSString* error = nullptr;
    Ref<OSObject> back(OSUnserializeXML(text.c_str(), &error));
    ASSERT_NE(back, nullptr) << (error ? error->getCStringNoCopy() : "");
    EXPECT_TRUE(back->isEqualTo(dict.get()));
    // The width is checked separately, since the value 2 alone would not show that the size
    // attribute was read.
    EXPECT_EQ(OSDynamicCast(OSNumber, OSDynamicCast(OSDictionary, back.get())->getObject("Partition ID"))->numberOfBits(), 32u);
}

TEST(OSContainersTests, AMatchingStringReadsAsItsDictionary)
{
    const char* text = "<dict><key>IOProviderClass</key><string>IOMedia</string><key>IOPropertyMatch</key>"
                       "<dict><key>UUID</key><string>7C3457EF-0000-11AA-AA11-00306543ECAC</string></dict></dict>";
    // The same function reads both the XML and the brace form, and a caller that wants no error
    // text may pass null.
    Ref<OSObject> parsed(OSUnserialize(text, nullptr));
    auto* dict = OSDynamicCast(OSDictionary, parsed.get());
    ASSERT_NE(dict, nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, dict->getObject("IOProviderClass"))->isEqualTo("IOMedia"));
    auto* match = OSDynamicCast(OSDictionary, dict->getObject("IOPropertyMatch"));
    ASSERT_NE(match, nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, match->getObject("UUID"))->isEqualTo("7C3457EF-0000-11AA-AA11-00306543ECAC"));
}

TEST(OSContainersTests, TheBraceFormReadsAsTheSameObjects)
{
    // Each dictionary entry ends with a semicolon, the last one included. The number after the
    // colon is the width in bits, both kinds of quotes work, and white space may stand between
    // data bytes.
    Ref<OSObject> parsed(OSUnserialize(
        "{IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2'; \"Partition ID\"=0x2:32; Whole=.false.; "
        "list=(.true., \"x\", 7); raw=<00ff 10>;}",
        nullptr));
    auto* dict = OSDynamicCast(OSDictionary, parsed.get());
    ASSERT_NE(dict, nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, dict->getObject("IOPathMatch"))->isEqualTo("IODeviceTree:/PCI0@0/SATA@1f,2/@0:2"));
    auto* id = OSDynamicCast(OSNumber, dict->getObject("Partition ID"));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->unsigned64BitValue(), 2u);
    EXPECT_EQ(id->numberOfBits(), 32u);
    // Comparing pointers is enough, because parsing yields the shared boolean constant.
    EXPECT_EQ(dict->getObject("Whole"), kOSBooleanFalse);
    auto* list = OSDynamicCast(OSArray, dict->getObject("list"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->getCount(), 3u);
    const unsigned char raw[] = { 0x00, 0xff, 0x10 };
    EXPECT_TRUE(OSDynamicCast(OSData, dict->getObject("raw"))->isEqualTo(raw, 3));
}

TEST(OSContainersTests, BadTextIsRefusedWithAnErrorString)
{
    // Among the less obvious rows: a second top-level object is refused, {a='x'} lacks its closing
    // semicolon, <0f 1> has three hexadecimal digits and so half a byte, and a width of 99 is too
    // large in the brace form, just as 65 is in XML.
    const char* cases[] = {
        "",
        "<dict><key>a</key></dict>",
        "<dict><key>a</key><string>x</string>",
        "<dict><string>x</string></dict>",
        "<integer>12z</integer>",
        "<integer size=\"65\">1</integer>",
        "<data>!!</data>",
        "<string>a &bogus; b</string>",
        "<frob/>",
        "<string>x</string><string>y</string>",
        "<array><true/>",
        "{a='x'",
        "{a='x'}",
        "{='x';}",
        "(1, 2",
        "<0f 1>",
        "{a=1:99;}",
    };
    for (const char* text : cases) {
        OSString* error = nullptr;
        OSObject* result = OSUnserialize(text, &error);
        EXPECT_EQ(result, nullptr) << text;
        ASSERT_NE(error, nullptr) << text;
        EXPECT_GT(error->getLength(), 0u) << text;
        // The error string belongs to the caller, who has to release it.
        error->release();
        if (result)
            result->release();
    }
    // Deep nesting is refused instead of exhausting the stack.
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "<array>";
    EXPECT_EQ(OSUnserializeXML(deep.c_str(), nullptr), nullptr);
}

TEST(OSContainersTests, AnObjectWithoutTextFormFailsToSerialise)
{
    Ref<OSDictionary> dict(OSDictionary::withCapacity(1));
    Ref<OSObject> plain(OSTypeAlloc(OSObject));
    dict->setObject("service", plain.get());
    Ref<OSSerialize> s(OSSerialize::withCapacity(64));
    // One value without a text form fails the whole dictionary; the entry is not skipped, unlike
    // in the conversion to qsx::Value.
    EXPECT_FALSE(dict->serialize(s.get()));
}

TEST(OSContainersTests, ValuesConvertBothWaysSkippingWhatHasNoForm)
{
    Ref<OSDictionary> dict = sampleDictionary();
    Ref<OSObject> service(OSTypeAlloc(OSObject));
    dict->setObject("service", service.get());
    // Works on a copy, then replaces the entry, so that an object without a value form sits inside
    // a nested list as well as at the top level.
    Ref<OSArray> list(OSArray::withArray(OSDynamicCast(OSArray, dict->getObject("list"))));
    list->setObject(service.get());
    dict->setObject("list", list.get());

    const std::optional<qsx::Value> value = qsx::kernel::toValue(dict.get());
    ASSERT_TRUE(value);
    const qsx::Value expected = qsx::Dictionary {
        { "Content", "Apple_HFS" },
        { "Partition ID", 2u },
        { "Whole", false },
        { "UUID data", qsx::Data { 0x00, 0xff, 0x10 } },
        { "list", qsx::Array { true, "a<b&c>" } },
        { "empty", qsx::Dictionary {} },
    };
    EXPECT_TRUE(value->identical(expected)) << value->description();
    // Inside a container such an object is left out, but on its own it gives no value at all.
    EXPECT_FALSE(qsx::kernel::toValue(service.get()));

    Ref<OSObject> back(qsx::kernel::fromValue(*value));
    // The copy shares its list with the original, so the service is removed from a fresh copy of
    // that list, where it is at index 2. Removing it from the shared one would change the original
    // too.
    Ref<OSDictionary> withoutService(OSDictionary::withDictionary(dict.get()));
    withoutService->removeObject("service");
    Ref<OSArray> plainList(OSArray::withArray(list.get()));
    plainList->removeObject(2);
    withoutService->setObject("list", plainList.get());
    EXPECT_TRUE(back->isEqualTo(withoutService.get()));

    // The real number and the null value have no kernel form and are dropped, leaving one entry.
    // The -1 is kept as its 64-bit pattern and reads back unsigned as all ones.
    const qsx::Value odd = qsx::Dictionary { { "real", 1.5 }, { "nil", qsx::Value() }, { "n", -1 } };
    Ref<OSObject> oddBack(qsx::kernel::fromValue(odd));
    auto* oddDict = OSDynamicCast(OSDictionary, oddBack.get());
    ASSERT_NE(oddDict, nullptr);
    EXPECT_EQ(oddDict->getCount(), 1u);
    EXPECT_EQ(OSDynamicCast(OSNumber, oddDict->getObject("n"))->unsigned64BitValue(), ~0ull);
}

} // namespace
