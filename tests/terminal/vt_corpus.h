// Shell output that exercises the whole engine: shared by the split
// invariance, round-trip and reference tests of the terminal folder.
#pragma once

namespace kel::test {

inline constexpr const char* kVtCorpus[] = {
    // coloured ls -l output
    "total 8\r\n-rw-r--r-- 1 u u  12 Jan  1 00:00 \033[0m\033[01;32mrun.sh\033[0m\r\n"
    "drwxr-xr-x 2 u u 4096 Jan  1 00:00 \033[01;34mdir\033[0m\r\n",
    // a full-screen redraw
    "\033[?1049h\033[H\033[2J\033[1;24r\033[38;2;255;0;0mtop\033[m\033[24;1H\033[Kbottom"
    "\033[?25l\033[5;10Hx\033[?25h\033[?1049l",
    // CJK and emoji
    "漢字かな\xF0\x9F\x98\x80 e\xCC\x81 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
    // OSC 8 links
    "\033]8;id=1;https://example.com/\033\\link\033]8;;\033\\ \033]8;;http://x\x07y\033]8;;\x07",
    // program status reported with ESC backslash, then BEL
    "\033]7501;state=idle\033\\after\033]7501;state=idle\x07",
    // SGR-heavy text: bright and 256-colour palettes, RGB in both separator
    // forms, underline kinds and colours, attribute resets
    "\033[1;91mbold red\033[22;39m \033[38;5;208;48;5;17morange\033[m "
    "\033[38;2;10;20;30mrgb\033[38:2::40:50:60m colon\033[48:2:0:1:2:3m cs\033[0m\r\n"
    "\033[4:3;58;5;196mcurly\033[4:0;59m \033[21mdouble\033[24m \033[2;3;5;7;8;9;53mall\033[m "
    "\033[38;5m\033[1:2mlone\033[m\r\n",
    // C1, DCS, APC, invalid UTF-8, controls inside CSI
    "\xC2\x9B\xFF\xE2\x82\033[2\bJ\033P1$qm\033\\\033_Gabc\033\\\033_x\x9C\033[1\x18" "2m",
};

}  // namespace kel::test
