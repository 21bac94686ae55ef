// The image's IDT and the fault report behind its exception stubs (Boot.cpp).
#include "image/Exceptions.h"

#include "image/Console.h"
#include "image/Io.h"

// Builds the interrupt descriptor table for vectors 0-31 from the stub address table and prints a
// report when one of them fires. After LoadImageIdt has run, a fault enters its stub, which evens
// out the stack frame and passes its address to ImageExceptionReport, which ends the run. The
// table is a static object because the CPU keeps reading it after the load.
extern "C" const UINT64 ImageExceptionStubs[32];

namespace zulimage {
namespace {

constexpr UINT16 SEL_CODE64 = 0x18;
constexpr UINT8 GATE_INTERRUPT_64 = 0x8E;  // present, DPL 0, 64-bit interrupt gate
constexpr UINTN EXCEPTION_VECTORS = 32;

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IDT_GATE) == 16, "IDT gate layout");

// Unused pads the front so that the gates start at offset 16 and stay 16-byte aligned, with the
// pointer at offset 8.
struct alignas(16) IMAGE_IDT {
  UINT64 Unused;
  UINT64 ServicesPointer;  // IDT base - 8
  IDT_GATE Gates[EXCEPTION_VECTORS];
};
static_assert(__builtin_offsetof(IMAGE_IDT, Gates) - __builtin_offsetof(IMAGE_IDT, ServicesPointer) == 8,
              "services pointer just below the IDT base");

// Without packing, Base would move from offset 2 to 8 and LIDT would load a wrong address.
struct __attribute__((packed)) IDTR {
  UINT16 Limit;
  UINT64 Base;
};

IMAGE_IDT Idt;

}  // namespace

void LoadImageIdt(UINT64 ServicesPointer) {
  for (UINTN Vector = 0; Vector < EXCEPTION_VECTORS; Vector++) {
    UINT64 Handler = ImageExceptionStubs[Vector];
    IDT_GATE &Gate = Idt.Gates[Vector];
    // The gate holds the handler address in three pieces: 0x123456 becomes low 0x3456, middle
    // 0x0012, high 0.
    Gate.OffsetLow = static_cast<UINT16>(Handler);
    Gate.Selector = SEL_CODE64;
    Gate.Ist = 0;
    Gate.Type = GATE_INTERRUPT_64;
    Gate.OffsetMiddle = static_cast<UINT16>(Handler >> 16);
    Gate.OffsetHigh = static_cast<UINT32>(Handler >> 32);
    Gate.Reserved = 0;
  }
  Idt.ServicesPointer = ServicesPointer;
  IDTR Register;
  // The limit is the last valid byte offset: 32 * 16 - 1 = 511.
  Register.Limit = sizeof(Idt.Gates) - 1;
  Register.Base = reinterpret_cast<UINT64>(&Idt.Gates[0]);
  __asm__ __volatile__("lidt %0" : : "m"(Register) : "memory");
}

}  // namespace zulimage

// Frame as the stubs leave it: vector, error code, RIP, CS, RFLAGS, RSP, SS.
extern "C" [[noreturn]] void ImageExceptionReport(const UINT64 *Frame) {
  // CR2 is read before any other work, since a further page fault would overwrite it; it describes
  // this fault only for vector 14.
  UINT64 Cr2;
  __asm__ __volatile__("mov %%cr2, %0" : "=r"(Cr2));
  zulimage::ConsoleLineStart("FAULT exception");
  zulimage::ConsoleFieldHex("vector", Frame[0], 2);
  zulimage::ConsoleFieldHex("error", Frame[1], 8);
  zulimage::ConsoleFieldHex("rip", Frame[2], 16);
  zulimage::ConsoleFieldHex("rsp", Frame[5], 16);
  zulimage::ConsoleFieldHex("cr2", Cr2, 16);
  zulimage::ConsoleLineEnd();
  zulimage::ExitQemu(zulimage::EXIT_FAULT);
}
