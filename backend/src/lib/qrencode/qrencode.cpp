/*
 * Turns text into a grid of dark and light modules through libqrencode, reporting failure as an
 * empty optional.
 */
#include "lib/qrencode/qrencode.hpp"

#include <qrencode.h>

#include <memory>
#include <string>

namespace mavelin::qrencode {

std::optional<Symbol> encode(std::string_view text, Level level) noexcept {
    // The library reads a C string, so a NUL would silently cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        const std::string s(text);
        const QRecLevel lv = level == Level::L   ? QR_ECLEVEL_L
                             : level == Level::M ? QR_ECLEVEL_M
                             : level == Level::Q ? QR_ECLEVEL_Q
                                                 : QR_ECLEVEL_H;
        // Version 0 leaves the size to the library; the final 1 keeps letter case.
        std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(s.c_str(), 0, lv, QR_MODE_8, 1),
                                                             &QRcode_free);
        if (!code) return std::nullopt;
        Symbol sym;
        sym.width = code->width;
        sym.dark.resize(static_cast<std::size_t>(code->width) * code->width);
        // Only the lowest bit of a module's byte is its colour.
        for (std::size_t i = 0; i < sym.dark.size(); ++i) sym.dark[i] = (code->data[i] & 1) != 0;
        return sym;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace mavelin::qrencode
