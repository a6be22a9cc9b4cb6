#pragma once
// Property-list text of kernel objects, both ways.
//
// OSSerialize collects the XML text objects write of themselves, without a prolog or whitespace:
//     <dict><key>Content</key><string>Apple_HFS</string><key>Partition ID</key>
//     <integer size="32">0x2</integer><key>Whole</key><false/></dict>
// Strings are escaped (&lt; &gt; &amp;), numbers are hexadecimal with their size, data is base64.
// An object without a text form (a service held as a property) makes serialize() fail.
//
// OSUnserializeXML reads that text back: dict, key, string, integer (decimal, or 0x hexadecimal, an
// optional size="N" attribute, 64 bits by default; a leading '-' gives the two's complement), true,
// false (as <true/> or <true></true>), array, data (base64), the empty forms <dict/>, <array/>,
// <string/>, <data/>, and an optional <?xml ...?> prolog, <!DOCTYPE ...> and <plist> wrapper.
// OSUnserialize reads the same XML, or, when the text does not start with '<', the older brace form
// that matching strings are built in:
//     {IOPathMatch='IODeviceTree:/PCI0@0/SATA@1f,2/@0:2'; "Partition ID"=2:32; Whole=.false.;}
// where dictionaries are {key=value; ...}, arrays are (a, b), strings are '...' or "..." or a bare
// word, numbers are decimal or 0x hexadecimal with an optional :bits suffix, data is <hex bytes>, and
// booleans are .true. / .false.
//
// Error contract: both return null for malformed text and then, when errorString is given, set it to
// a new OSString (the caller releases it) naming what was wrong and the line it was found on.
#include "platform/kernel/libkern/OSObject.h"

#include <string>

class OSSerialize : public OSObject {
    OSDeclareDefaultStructors(OSSerialize);

public:
    static OSSerialize* withCapacity(unsigned int capacity);

    // The text so far, NUL-terminated.
    char* text() const { return const_cast<char*>(m_text.c_str()); }
    unsigned int getLength() const { return static_cast<unsigned int>(m_text.size()); }
    void clearText() { m_text.clear(); }

    bool addChar(char c);
    bool addString(const char* cString);
    // Appends `cString` with XML escaping.
    bool addXMLEscapedString(const char* cString);
    // "<tag>" / "</tag>" for the given tag text (which may carry attributes: "integer size=\"32\"").
    bool addXMLStartTag(const OSObject* object, const char* tagString);
    bool addXMLEndTag(const char* tagString);

private:
    std::string m_text;
};

OSObject* OSUnserializeXML(const char* buffer, OSString** errorString = nullptr);
OSObject* OSUnserialize(const char* buffer, OSString** errorString = nullptr);
