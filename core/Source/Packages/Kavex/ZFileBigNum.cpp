// The big numbers of the strong signature check: schoolbook arithmetic on
// 32-bit words with 64-bit partial products, division normalised so that the
// divisor's top bit is set, and left-to-right exponentiation with 2-bit
// digits. Keys are at most a few hundred bytes, so nothing cleverer pays.
#include "ZFileBigNum.h"

#include <algorithm>
#include <cstring>

namespace {

using Words = std::vector<uint32_t, Tessaril::Memory::AllocSTL<uint32_t>>;

// Takes a scratch number for the scope and gives it back at its end.
class Scratch {
 public:
  // Get() is null when the pool has run out, so users test it first. The number still holds
  // whatever its last user left in it.
  explicit Scratch(ZFileBigContext* context) : context_(context), number_(context->TakeScratch()) {}
  ~Scratch() {
    // A failed take did not advance the pool's counter. Giving back here anyway would release a
    // number that an outer scope still holds.
    if (number_) context_->GiveBackScratch();
  }
  // A copy would give the same number back twice.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ZFileBigNumber* Get() const { return number_; }

 private:
  ZFileBigContext* context_;
  ZFileBigNumber* number_;
};

void Assign(ZFileBigNumber* r, const uint32_t* words, size_t count) {
  // words may lie inside r's own vector.
  Words copy(words, words + count);
  r->words.swap(copy);
  r->start = 0;
}

void Copy(ZFileBigNumber* r, const ZFileBigNumber& a) {
  if (r != &a) Assign(r, a.Data(), a.Size());
}

// The arithmetic below works with this size rather than Size(), so words {5, 0} and {5} count as
// the same number.
size_t TrimmedSize(const ZFileBigNumber& a) {
  size_t n = a.Size();
  while (n > 0 && a.Data()[n - 1] == 0) --n;
  return n;
}

// w[0 .. n] -= v[0 .. n) * q (q below 2^34); the window is known to hold at
// least the product.
void SubtractProduct(uint32_t* w, const uint32_t* v, size_t n, uint64_t q) {
  // A 32-bit word times a q of up to 34 bits can pass 64 bits, so product and carry need the wider
  // type.
  unsigned __int128 carry = 0;
  int64_t borrow = 0;
  for (size_t i = 0; i <= n; ++i) {
    const unsigned __int128 product = (i < n ? static_cast<unsigned __int128>(v[i]) * q : 0) + carry;
    carry = product >> 32;
    // For example, w[i] = 0 less a product word of 1 gives -1, which stores 0xFFFFFFFF and takes 1
    // more from the next word.
    const int64_t difference = int64_t(w[i]) - int64_t(uint32_t(product)) + borrow;
    w[i] = static_cast<uint32_t>(difference);
    borrow = difference >> 32;  // 0 or -1 (an arithmetic shift)
  }
}

// w[0 .. n] compared with v[0 .. n) (v's word n is 0).
bool WindowBelow(const uint32_t* w, const uint32_t* v, size_t n) {
  if (w[n] != 0) return false;
  for (size_t i = n; i-- > 0;)
    if (w[i] != v[i]) return w[i] < v[i];
  return false;
}

// Division calls this only while the window is at least v, so no borrow is left after word n.
void SubtractWindow(uint32_t* w, const uint32_t* v, size_t n) {
  int64_t borrow = 0;
  for (size_t i = 0; i <= n; ++i) {
    const int64_t difference = int64_t(w[i]) - int64_t(i < n ? v[i] : 0) + borrow;
    w[i] = static_cast<uint32_t>(difference);
    borrow = difference >> 32;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Numbers and contexts

void ZFileBigNumber::Trim() { words.resize(start + TrimmedSize(*this)); }

bool ZFileBigNumber::IsZero() const { return TrimmedSize(*this) == 0; }

void ZFileBigNumber::SetWord(uint32_t value) {
  words.assign(1, value);
  start = 0;
}

void ZFileBigNumber::Reset(size_t count) {
  words.assign(count, 0);
  start = 0;
}

ZFileBigNumber* ZFileBigContext::TakeScratch() {
  if (nextScratch >= kScratchCount) return nullptr;
  return &scratch[nextScratch++];
}

// Only the counter moves, so numbers must come back in reverse order of taking. Scratch objects
// ensure this, as C++ destroys locals in reverse.
void ZFileBigContext::GiveBackScratch() {
  if (nextScratch > 0) --nextScratch;
}

// ---------------------------------------------------------------------------
// Conversions and comparison

void ZFileBigFromBytes(ZFileBigNumber* number, const uint8_t* bytes, size_t length) {
  // Rounds up to whole words: 5 bytes give 2 words, and byte 4 lands in the low bits of words[1].
  // The zeros from Reset let the loop OR the bytes in.
  number->Reset((length + 3) / 4);
  for (size_t i = 0; i < length; ++i) number->words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
}

void ZFileBigToBytes(const ZFileBigNumber& number, std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>>* out) {
  out->clear();
  const size_t n = TrimmedSize(number);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = number.Data()[i];
    int count = 4;
    // Only the top word loses its leading zero bytes; words {5, 1} give 05 00 00 00 01.
    if (i + 1 == n)
      while (count > 1 && (w >> (8 * (count - 1))) == 0) --count;
    for (int b = 0; b < count; ++b) out->push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
}

int ZFileBigCompare(const ZFileBigNumber& a, const ZFileBigNumber& b) {
  const size_t na = TrimmedSize(a), nb = TrimmedSize(b);
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = na; i-- > 0;)
    if (a.Data()[i] != b.Data()[i]) return a.Data()[i] < b.Data()[i] ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Arithmetic

bool ZFileBigSubtract(ZFileBigNumber* r, const ZFileBigNumber& a, const ZFileBigNumber& b) {
  if (ZFileBigCompare(a, b) < 0) return false;
  const size_t na = TrimmedSize(a), nb = TrimmedSize(b);
  // A separate vector lets r be a or b. The last borrow is 0 because a < b has already returned.
  Words out(na);
  int64_t borrow = 0;
  for (size_t i = 0; i < na; ++i) {
    const int64_t difference = int64_t(a.Data()[i]) - int64_t(i < nb ? b.Data()[i] : 0) + borrow;
    out[i] = static_cast<uint32_t>(difference);
    borrow = difference >> 32;
  }
  r->words.swap(out);
  r->start = 0;
  r->Trim();
  return true;
}

bool ZFileBigMultiply(ZFileBigContext* context, ZFileBigNumber* r, const ZFileBigNumber& a, const ZFileBigNumber& b) {
  const size_t na = TrimmedSize(a), nb = TrimmedSize(b);
  const bool aliased = r == &a || r == &b;
  Scratch scratch(context);
  // Reset would wipe an operand that is also the result, so such a product is built in the scratch
  // number and copied at the end.
  ZFileBigNumber* product = aliased ? scratch.Get() : r;
  if (!product) return false;
  product->Reset(na + nb);
  uint32_t* p = product->words.data();
  for (size_t i = 0; i < na; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a.Data()[i];
    for (size_t j = 0; j < nb; ++j) {
      // This cannot overflow: with all three 32-bit terms and ai at their largest, (2^32 - 1)^2 +
      // 2 * (2^32 - 1) is exactly 2^64 - 1.
      const uint64_t t = ai * b.Data()[j] + p[i + j] + carry;
      p[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // Earlier rows ended one word lower, so this word is still 0 and can be assigned rather than
    // added to.
    p[i + nb] = static_cast<uint32_t>(carry);
  }
  product->Trim();
  if (aliased) Copy(r, *product);
  return true;
}

void ZFileBigMultiplyWord(ZFileBigNumber* r, const ZFileBigNumber& a, uint64_t factor) {
  const size_t n = TrimmedSize(a);
  // A 64-bit factor can leave a carry of up to 64 bits after the last word, hence two more words.
  Words out(n + 2);
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned __int128 t = static_cast<unsigned __int128>(a.Data()[i]) * factor + carry;
    out[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  out[n] = static_cast<uint32_t>(carry);
  out[n + 1] = static_cast<uint32_t>(carry >> 32);
  r->words.swap(out);
  r->start = 0;
  r->Trim();
}

uint32_t ZFileBigDivideWord(ZFileBigNumber* quotient, const ZFileBigNumber& a, uint32_t divisor) {
  const size_t n = TrimmedSize(a);
  Words out(n);
  uint64_t remainder = 0;
  for (size_t i = n; i-- > 0;) {
    const uint64_t current = remainder << 32 | a.Data()[i];
    // The remainder is below the divisor, so this quotient fits 32 bits.
    out[i] = static_cast<uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  if (quotient) {
    quotient->words.swap(out);
    quotient->start = 0;
    quotient->Trim();
  }
  return static_cast<uint32_t>(remainder);
}

void ZFileBigShiftRight(ZFileBigNumber* r, const ZFileBigNumber& a, uint32_t bits) {
  Copy(r, a);
  const size_t whole = bits / 32;
  if (whole >= r->Size()) {
    r->Reset(0);
    return;
  }
  r->start += whole;  // whole words only move the start
  const uint32_t part = bits % 32;
  // Going on with part 0 would shift a 32-bit word by 32, which is undefined.
  if (part == 0) return;
  uint32_t* w = r->Data();
  const size_t n = r->Size();
  // Runs upwards because each word takes bits from the one above, which must still be unshifted.
  for (size_t i = 0; i < n; ++i) w[i] = (w[i] >> part) | (i + 1 < n ? w[i + 1] << (32 - part) : 0);
  r->Trim();
}

void ZFileBigShiftLeft(ZFileBigNumber* r, const ZFileBigNumber& a, uint32_t bits) {
  const size_t n = TrimmedSize(a);
  const size_t whole = bits / 32;
  const uint32_t part = bits % 32;
  Words out(n + whole + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    // Widening first keeps the bits pushed out at the top, and makes part 0 give a high half of 0
    // without a special case.
    const uint64_t w = uint64_t(a.Data()[i]) << part;
    out[i + whole] |= static_cast<uint32_t>(w);
    out[i + whole + 1] |= static_cast<uint32_t>(w >> 32);
  }
  r->words.swap(out);
  r->start = 0;
  r->Trim();
}

int ZFileBigHighestBit(const ZFileBigNumber& a) {
  const size_t n = TrimmedSize(a);
  if (n == 0) return -1;
  const uint32_t top = a.Data()[n - 1];
  return static_cast<int>(32 * (n - 1)) + 31 - __builtin_clz(top);
}

// Long division, one 32-bit quotient word at a time from the top. The outputs are written only
// after the operands have been read, so either may be an operand.
bool ZFileBigDivide(ZFileBigContext* context, ZFileBigNumber* quotient, ZFileBigNumber* remainder,
                    const ZFileBigNumber& dividend, const ZFileBigNumber& divisor) {
  const size_t nu = TrimmedSize(dividend), nv = TrimmedSize(divisor);
  if (nv == 0) return false;
  if (nu < nv) {
    // The remainder is taken before the quotient is cleared, since the quotient may be the
    // dividend itself.
    if (remainder) Copy(remainder, dividend);
    if (remainder) remainder->Trim();
    if (quotient) quotient->Reset(0);
    return true;
  }
  if (nv == 1) {
    const uint32_t rest = ZFileBigDivideWord(quotient, dividend, divisor.Data()[0]);
    if (remainder) remainder->SetWord(rest), remainder->Trim();
    return true;
  }
  Scratch uScratch(context), vScratch(context);
  ZFileBigNumber* u = uScratch.Get();
  ZFileBigNumber* v = vScratch.Get();
  if (!u || !v) return false;
  // Normalise: the divisor's top word gets its top bit set.
  const uint32_t shift = 31 - static_cast<uint32_t>(ZFileBigHighestBit(divisor)) % 32;
  // Shifting both by the same amount keeps the quotient and scales the remainder by 2^shift, which
  // is undone at the end.
  ZFileBigShiftLeft(u, dividend, shift);
  ZFileBigShiftLeft(v, divisor, shift);
  // The window of each quotient word is n + 1 words: keep a zero word on top.
  u->words.resize(std::max(u->words.size(), nu + 1) + 1, 0);
  const size_t n = v->Size();
  const uint32_t d = v->Data()[n - 1];
  const size_t m = u->words.size() - 1 - n;  // quotient words: indices 0 .. m - 1 (and m, which stays 0)
  Words q(m + 1, 0);
  uint32_t* w0 = u->words.data();
  // Each step leaves its window below v, so the next quotient word fits 32 bits.
  for (size_t j = m + 1; j-- > 0;) {
    uint32_t* w = w0 + j;  // the window: w[0 .. n]
    const uint64_t top = uint64_t(w[n]) << 32 | w[n - 1];
    // Dividing by d + 1 can only guess too low, so the subtraction never goes negative. When d is
    // all ones, d + 1 is 2^32 and the quotient is just w[n].
    uint64_t estimate = d == 0xFFFFFFFFu ? w[n] : top / (uint64_t(d) + 1);
    if (estimate) SubtractProduct(w, v->Data(), n, estimate);
    // Makes up for the low guess; with d at least 2^31 it takes only a few rounds. For {5, 3} /
    // {0, 1}, shift 31 makes d 0x80000000 and top 0x180000002: the guess is 2, and one round makes
    // it 3.
    while (!WindowBelow(w, v->Data(), n)) {
      ++estimate;
      SubtractWindow(w, v->Data(), n);
    }
    q[j] = static_cast<uint32_t>(estimate);
  }
  if (remainder) {
    // The low n words of u now hold the shifted remainder. In the example above they are
    // {0x80000000, 2}, which shifted right by 31 gives 5.
    ZFileBigNumber rest;
    Assign(&rest, w0, n);
    ZFileBigShiftRight(remainder, rest, shift);
    remainder->Trim();
  }
  if (quotient) {
    quotient->words.swap(q);
    quotient->start = 0;
    quotient->Trim();
  }
  return true;
}

bool ZFileBigModPow(ZFileBigContext* context, ZFileBigNumber* result, const ZFileBigNumber& base,
                    const ZFileBigNumber& exponent, const ZFileBigNumber& modulus) {
  if (TrimmedSize(modulus) == 0) return false;
  const size_t ne = TrimmedSize(exponent);
  if (ne == 0) {
    result->SetWord(1);
    return true;
  }
  Scratch t1(context), t2(context), t3(context), acc(context), product(context);
  // These five and the two that division takes make seven at the deepest point, within the pool of
  // sixteen if it starts unused.
  if (!t1.Get() || !t2.Get() || !t3.Get() || !acc.Get() || !product.Get()) return false;
  ZFileBigNumber* table[4] = {nullptr, t1.Get(), t2.Get(), t3.Get()};
  // t[1] is the base as given; every product is reduced.
  Copy(table[1], base);
  auto mulMod = [&](ZFileBigNumber* r, const ZFileBigNumber& a, const ZFileBigNumber& b) {
    return ZFileBigMultiply(context, product.Get(), a, b) &&
           ZFileBigDivide(context, nullptr, r, *product.Get(), modulus);
  };
  if (!mulMod(table[2], base, base) || !mulMod(table[3], *table[2], base)) return false;
  ZFileBigNumber* r = acc.Get();
  r->SetWord(1);
  for (size_t i = ne; i-- > 0;) {
    const uint32_t word = exponent.Data()[i];
    int pair = 15;
    // Skips the leading zero digits of the top word, which would only square 1. That word is not
    // 0, so the search stops at a set digit.
    if (i + 1 == ne)
      while (pair > 0 && ((word >> (2 * pair)) & 3) == 0) --pair;
    for (; pair >= 0; --pair) {
      const uint32_t digit = (word >> (2 * pair)) & 3;
      // Two squarings raise r to the 4th power, making room for the next 2-bit digit. Exponent 13
      // has digits 3 and 1: r becomes base^3, then base^12 * base = base^13.
      if (!mulMod(r, *r, *r) || !mulMod(r, *r, *r)) return false;
      if (digit && !mulMod(r, *r, *table[digit])) return false;
    }
  }
  // Written only now, so result may be the base, exponent or modulus.
  Copy(result, *r);
  return true;
}

// ---------------------------------------------------------------------------
// Keys

ZFileRsaKey::ZFileRsaKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent, size_t exponentLength)
    : modulusLength_(modulusLength) {
  ZFileBigFromBytes(&modulus_.number, modulus, modulusLength);
  ZFileBigFromBytes(&exponent_.number, exponent, exponentLength);
}

// Works in the scratch numbers and byte vector of modulus_, so calls on one key must not overlap.
bool ZFileRsaKey::Apply(uint8_t* bytes, size_t length) {
  if (length != modulusLength_ || modulus_.number.IsZero()) return false;
  ZFileBigNumber base, result;
  ZFileBigFromBytes(&base, bytes, length);
  if (!ZFileBigModPow(&modulus_, &result, base, exponent_.number, modulus_.number)) return false;
  ZFileBigToBytes(result, &modulus_.bytes);
  // The result is below the modulus, so it fits the modulus length.
  if (modulus_.bytes.size() > length) return false;
  // The result may be shorter than the modulus, and a result of 0 has no bytes at all; clearing
  // first supplies the zeros at the top.
  std::memset(bytes, 0, length);
  if (!modulus_.bytes.empty()) std::memcpy(bytes, modulus_.bytes.data(), modulus_.bytes.size());
  return true;
}
