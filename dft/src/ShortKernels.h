// Straight-line kernels of lengths 1 to 16 (real and complex) and of complex length 32.
// Real forward kernels write the paired layout for even N and the packed layout for odd N;
// the inverse kernels read the same. Every kernel reads all its input before writing, so
// src == dst is allowed; no alignment is needed.
#pragma once

#include <cstdint>

using RealShortKernel = void (*)(const float* src, float* dst);
using RealShortScaledKernel = void (*)(const float* src, float* dst, float factor);
// Complex kernels take interleaved (re, im) floats.
using ComplexShortKernel = void (*)(const float* src, float* dst);
using ComplexShortScaledKernel = void (*)(const float* src, float* dst, float factor);

// Indexed by length - 1 (lengths 1 to 16).
extern const RealShortKernel rdftShortFwdTable[16];
// The order matches rdftShortFwdTable, so one index picks the plain or the scaled kernel of a
// length: length 5 is entry 4 in both. A length of 0 or 17 would index outside the array, so the
// length has to be checked before the lookup.
extern const RealShortScaledKernel rdftShortFwdScaledTable[16];
extern const RealShortKernel rdftShortInvTable[16];
// Plain forward followed by plain inverse multiplies the data by the length, so a factor of 1/N
// here restores the input: 1/12 for length 12.
extern const RealShortScaledKernel rdftShortInvScaledTable[16];
// The signature carries no length, so both buffers must hold 2N floats for the entry picked: entry
// 11 reads and writes 24.
extern const ComplexShortKernel cdftShortFwdTable[16];
extern const ComplexShortKernel cdftShortInvTable[16];
// Scaled complex kernels of the internal complex specification.
extern const ComplexShortScaledKernel cdftShortFwdScaledTable[16];
extern const ComplexShortScaledKernel cdftShortInvScaledTable[16];

// Named members the power-of-two path calls; SmallDft.h offers the same networks for
// other fixed lengths.
void rdftShortFwd3(const float* src, float* dst);
void rdftShortFwdScaled3(const float* src, float* dst, float factor);
void rdftShortInv3(const float* src, float* dst);
void rdftShortInvScaled3(const float* src, float* dst, float factor);
void cdftShortFwd3(const float* src, float* dst);
void cdftShortInv3(const float* src, float* dst);
void rdftShortFwd4(const float* src, float* dst);
void rdftShortFwdScaled4(const float* src, float* dst, float factor);
void rdftShortInv4(const float* src, float* dst);
void rdftShortInvScaled4(const float* src, float* dst, float factor);
void cdftShortFwd4(const float* src, float* dst);
// In the length 4 network of SmallDft.h the directions differ just in the sign of i * (x1 - x3),
// so outputs 1 and 3 change places while 0 and 2 stay the same.
void cdftShortInv4(const float* src, float* dst);
void rdftShortFwd5(const float* src, float* dst);
void rdftShortFwdScaled5(const float* src, float* dst, float factor);
void rdftShortInv5(const float* src, float* dst);
void rdftShortInvScaled5(const float* src, float* dst, float factor);
// Five is prime, so the network pairs x1 with x4 and x2 with x3. Cosines weight the pair sums and
// sines the differences; output k adds the two parts and output 5 - k subtracts them.
void cdftShortFwd5(const float* src, float* dst);
void cdftShortInv5(const float* src, float* dst);
void rdftShortFwd6(const float* src, float* dst);
void rdftShortFwdScaled6(const float* src, float* dst, float factor);
void rdftShortInv6(const float* src, float* dst);
void rdftShortInvScaled6(const float* src, float* dst, float factor);
// Six splits into the coprime factors 2 and 3, so index maps replace twiddles: input (r, c) is
// element (3r + 2c) mod 6, which makes (1, 2) element 1.
void cdftShortFwd6(const float* src, float* dst);
void cdftShortInv6(const float* src, float* dst);
void rdftShortFwd7(const float* src, float* dst);
void rdftShortFwdScaled7(const float* src, float* dst, float factor);
void rdftShortInv7(const float* src, float* dst);
void rdftShortInvScaled7(const float* src, float* dst, float factor);
void cdftShortFwd7(const float* src, float* dst);
void cdftShortInv7(const float* src, float* dst);
void rdftShortFwd8(const float* src, float* dst);
void rdftShortFwdScaled8(const float* src, float* dst, float factor);
void rdftShortInv8(const float* src, float* dst);
void rdftShortInvScaled8(const float* src, float* dst, float factor);
// Eight splits into 4 times 2, which share a factor, so twiddles are needed. Those with exponent 0
// are skipped, which leaves three complex multiplications by roots 1, 2 and 3.
void cdftShortFwd8(const float* src, float* dst);
void cdftShortInv8(const float* src, float* dst);
void rdftShortFwd9(const float* src, float* dst);
void rdftShortFwdScaled9(const float* src, float* dst, float factor);
void rdftShortInv9(const float* src, float* dst);
void rdftShortInvScaled9(const float* src, float* dst, float factor);
void cdftShortFwd9(const float* src, float* dst);
void cdftShortInv9(const float* src, float* dst);
void rdftShortFwd10(const float* src, float* dst);
void rdftShortFwdScaled10(const float* src, float* dst, float factor);
void rdftShortInv10(const float* src, float* dst);
void rdftShortInvScaled10(const float* src, float* dst, float factor);
void cdftShortFwd10(const float* src, float* dst);
void cdftShortInv10(const float* src, float* dst);
void rdftShortFwd11(const float* src, float* dst);
void rdftShortFwdScaled11(const float* src, float* dst, float factor);
void rdftShortInv11(const float* src, float* dst);
void rdftShortInvScaled11(const float* src, float* dst, float factor);
// The prime network grows with the square of the pair count: five pairs here take 5 * 5 * 4 = 100
// real multiplications, against 36 for length 7.
void cdftShortFwd11(const float* src, float* dst);
void cdftShortInv11(const float* src, float* dst);
void rdftShortFwd12(const float* src, float* dst);
void rdftShortFwdScaled12(const float* src, float* dst, float factor);
void rdftShortInv12(const float* src, float* dst);
void rdftShortInvScaled12(const float* src, float* dst, float factor);
// Twelve is 4 times 3 and needs no twiddles. Input (3, 2) is element (9 + 8) mod 12 = 5, and
// output (3, 2) is element 11, which leaves 3 modulo 4 and 2 modulo 3.
void cdftShortFwd12(const float* src, float* dst);
void cdftShortInv12(const float* src, float* dst);
void rdftShortFwd13(const float* src, float* dst);
void rdftShortFwdScaled13(const float* src, float* dst, float factor);
void rdftShortInv13(const float* src, float* dst);
void rdftShortInvScaled13(const float* src, float* dst, float factor);
void cdftShortFwd13(const float* src, float* dst);
void cdftShortInv13(const float* src, float* dst);
void rdftShortFwd14(const float* src, float* dst);
void rdftShortFwdScaled14(const float* src, float* dst, float factor);
void rdftShortInv14(const float* src, float* dst);
void rdftShortInvScaled14(const float* src, float* dst, float factor);
void cdftShortFwd14(const float* src, float* dst);
void cdftShortInv14(const float* src, float* dst);
void rdftShortFwd15(const float* src, float* dst);
void rdftShortFwdScaled15(const float* src, float* dst, float factor);
void rdftShortInv15(const float* src, float* dst);
void rdftShortInvScaled15(const float* src, float* dst, float factor);
void cdftShortFwd15(const float* src, float* dst);
void cdftShortInv15(const float* src, float* dst);
void rdftShortFwd16(const float* src, float* dst);
void rdftShortFwdScaled16(const float* src, float* dst, float factor);
void rdftShortInv16(const float* src, float* dst);
void rdftShortInvScaled16(const float* src, float* dst, float factor);
// Four transforms of length 4 feed four more, with nine twiddle multiplications between them; the
// largest exponent is 3 * 3 = 9.
void cdftShortFwd16(const float* src, float* dst);
void cdftShortInv16(const float* src, float* dst);
// Lengths 1 and 2 serve both directions.
void rdftShort1(const float* src, float* dst);
// The only root besides 1 is -1, which is the same for either sign of the exponent. Two passes
// double the data: (3, 1) gives (4, 2), then (6, 2).
void rdftShort2(const float* src, float* dst);
void rdftShortScaled1(const float* src, float* dst, float factor);
void rdftShortScaled2(const float* src, float* dst, float factor);
void cdftShort1(const float* src, float* dst);
void cdftShort2(const float* src, float* dst);
void cfftPow2InvScaled16(const float* src, float* dst, float factor);
// Length 32 lies beyond the tables, which stop at 16, so it is reached by name; src and dst hold
// 64 floats.
void cfftPow2Inv32(const float* src, float* dst);
void cfftPow2InvScaled32(const float* src, float* dst, float factor);
