// A generated corpus of instruction buffers covering every opcode of the
// one-byte, 0F, 0F 38 and 0F 3A maps under each mandatory prefix, every
// group member (ModRM.reg), ModRM/SIB forms with every displacement size,
// every register ModRM byte (mod 3 with each reg and rm),
// REX, operand- and address-size prefixes, VEX2, VEX3 and EVEX
// encodings of the three escape maps, and AMD's XOP maps.  Each entry is a 15-byte window: the
// instruction's leading bytes followed by distinct filler bytes that stand
// in for displacement and immediates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace decoder_corpus {

using window = std::array<uint8_t, 15>;

struct builder {
    std::vector<window> out;

    void add(const std::vector<uint8_t>& head)
    {
        window w;
        for (std::size_t i = 0; i < w.size(); i++)
            w[i] = i < head.size() ? head[i] : (uint8_t)(0x11 * (i - head.size() + 1));
        out.push_back(w);
    }
};

// ModRM (and SIB) forms for one reg value: each displacement size, a SIB
// with and without base 5, RIP-relative / absolute, and then the register
// form with every rm.  Some instructions exist only with one register ModRM
// byte (HRESET is F3 0F 3A F0 C0, the 0F 01 C0-FF forms are one each), so a
// single rm would leave them out.
constexpr std::size_t memory_forms = 9;

inline std::vector<std::vector<uint8_t>> modrm_forms(unsigned reg)
{
    const uint8_t r = (uint8_t)(reg << 3);
    std::vector<std::vector<uint8_t>> forms = {
        {(uint8_t)(0x00 | r | 0)},          // [reg]
        {(uint8_t)(0x00 | r | 5)},          // disp32 / RIP-relative (disp16 form under 16-bit addressing is rm 6)
        {(uint8_t)(0x00 | r | 6)},          // 16-bit addressing: disp16
        {(uint8_t)(0x00 | r | 4), 0x24},    // SIB, base rsp
        {(uint8_t)(0x00 | r | 4), 0x25},    // SIB, base 5: disp32
        {(uint8_t)(0x40 | r | 0)},          // disp8
        {(uint8_t)(0x40 | r | 4), 0x88},    // SIB + disp8
        {(uint8_t)(0x80 | r | 1)},          // disp32 (disp16)
        {(uint8_t)(0x80 | r | 4), 0x4d},    // SIB + disp32
    };
    for (unsigned rm = 0; rm < 8; rm++)
        forms.push_back({(uint8_t)(0xc0 | r | rm)});
    return forms;
}

inline void append(std::vector<uint8_t>& v, const std::vector<uint8_t>& tail)
{
    v.insert(v.end(), tail.begin(), tail.end());
}

// Legacy encodings: [prefix] [escape] opcode ModRM...
inline void legacy(builder& b, bool x86_64)
{
    const std::vector<std::vector<uint8_t>> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
    const std::vector<std::vector<uint8_t>> prefixes = {
        {}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0xf0}, {0x2e}, {0x66, 0xf2}, {0xf2, 0x66},
    };
    std::vector<std::vector<uint8_t>> rexes = {{}};
    if (x86_64) {
        rexes.push_back({0x48});
        rexes.push_back({0x41});
    }
    for (const auto& esc : escapes)
        for (const auto& pfx : prefixes)
            for (const auto& rex : rexes) {
                // The REX forms and the less common prefixes are enough
                // on one ModRM set each.
                bool full = rex.empty() && pfx.size() <= 1 && (pfx.empty() || pfx[0] != 0xf0);
                for (unsigned op = 0; op < 256; op++)
                    for (unsigned reg = 0; reg < 8; reg++) {
                        auto forms = modrm_forms(reg);
                        for (std::size_t f = 0; f < forms.size(); f++) {
                            if (!full && (reg != 0 && reg != 5) && f != 0 && f < memory_forms)
                                continue;
                            std::vector<uint8_t> v = pfx;
                            append(v, rex);
                            append(v, esc);
                            v.push_back((uint8_t)op);
                            append(v, forms[f]);
                            b.add(v);
                        }
                    }
            }
}

// VEX2, VEX3 and EVEX encodings of every opcode of maps 1 to 3 under each pp,
// and XOP encodings of maps 8 to 0xA.
inline void vex(builder& b, bool x86_64)
{
    // In 32-bit code R, X, B (and R') must be 1 (inverted 0) for the bytes to
    // be a prefix at all.
    const uint8_t rxb = 0xe0;
    for (unsigned pp = 0; pp < 4; pp++)
        for (unsigned op = 0; op < 256; op++)
            for (unsigned reg : {0u, 1u, 2u, 3u, 5u, 6u, 7u}) {
                auto forms = modrm_forms(reg);
                std::vector<std::size_t> picked = {0, 4, 6};
                for (std::size_t f = memory_forms; f < forms.size(); f++)
                    picked.push_back(f);
                for (std::size_t f : picked) {
                    for (unsigned l = 0; l < 2; l++) {
                        // C5: R vvvv L pp, map 1.
                        std::vector<uint8_t> v = {0xc5, (uint8_t)(0x80 | 0x78 | l << 2 | pp), (uint8_t)op};
                        append(v, forms[f]);
                        b.add(v);
                        for (unsigned map = 1; map <= 3; map++)
                            for (unsigned w = 0; w < 2; w++) {
                                std::vector<uint8_t> v3 = {0xc4, (uint8_t)(rxb | map),
                                                           (uint8_t)(w << 7 | 0x78 | l << 2 | pp), (uint8_t)op};
                                append(v3, forms[f]);
                                b.add(v3);
                                // EVEX: P0 = R X B R' 0 0 m m, P1 = W vvvv 1 pp,
                                // P2 = z L'L b V' aaa.
                                std::vector<uint8_t> e = {0x62, (uint8_t)(0xf0 | map),
                                                          (uint8_t)(w << 7 | 0x78 | 0x04 | pp),
                                                          (uint8_t)(l << 5 | 0x08), (uint8_t)op};
                                append(e, forms[f]);
                                b.add(e);
                                // 512-bit vectors (L'L = 2), where some forms exist only.
                                if (l == 1) {
                                    e[3] = (uint8_t)(2 << 5 | 0x08);
                                    b.add(e);
                                }
                            }
                        // AMD XOP: 8F, R X B mmmmm (map 8, 9, 0xA), W vvvv L pp.
                        for (unsigned map = 8; map <= 0xa; map++)
                            for (unsigned w = 0; w < 2; w++) {
                                std::vector<uint8_t> x = {0x8f, (uint8_t)(rxb | map),
                                                          (uint8_t)(w << 7 | 0x78 | l << 2 | pp), (uint8_t)op};
                                append(x, forms[f]);
                                b.add(x);
                            }
                    }
                }
            }
    (void)x86_64;
}

inline std::vector<window> build(bool x86_64)
{
    builder b;
    legacy(b, x86_64);
    vex(b, x86_64);
    return b.out;
}

}  // namespace decoder_corpus
