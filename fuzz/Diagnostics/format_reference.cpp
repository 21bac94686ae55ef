// The reference formatter of format_reference_fuzzer: another revision's
// PrintFormat.cpp (ZUL_FORMAT_REFERENCE_SOURCE, a path), its external names
// renamed so that it links beside the formatter under test.
#define FormatToBuffer ReferenceFormatToBuffer
#define FormatToBufferVariadic ReferenceFormatToBufferVariadic
#define FormatToAsciiBuffer ReferenceFormatToAsciiBuffer
#define NextFormatArgument ReferenceNextFormatArgument
#define FillCharacters ReferenceFillCharacters
#define ValueToReversedDigits ReferenceValueToReversedDigits
#define BoundedAsciiLength ReferenceBoundedAsciiLength
#include ZUL_FORMAT_REFERENCE_SOURCE
