#pragma once

#include <cstdint>
#include <string>

// Running state of one MD5 computation (RFC 1321).
struct Md5Context
{
    uint32_t total[2];  // bytes fed in so far: low word, high word
    uint32_t state[4];  // chaining values A, B, C, D
    uint8_t buffer[64]; // the part of a block not yet processed
};

void md5Init(Md5Context& ctx);
void md5Update(Md5Context& ctx, const unsigned char* input, unsigned length);
void md5Final(Md5Context& ctx, unsigned char digest[16]);
void md5Transform(Md5Context& ctx, const unsigned char block[64]);

// Two hexadecimal characters per byte, high half first; "A"-"F" when upper is 1, else "a"-"f".
std::string toHex(const std::string& bytes, int upper);
// MD5 of every byte of data (NUL bytes included) as 32 hexadecimal characters.
std::string md5Hex(const std::string& data, int upper = 0);
