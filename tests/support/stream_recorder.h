// A handler for the VT stream that records what it receives as short texts,
// merging adjacent printed text so that how the bytes were split does not
// show.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "terminal/vt/stream.h"

namespace kel::test {

struct RecordingHandler {
  std::vector<std::string> events;
  std::string text;

  void flush() {
    if (!text.empty()) events.push_back("text:" + text);
    text.clear();
  }
  void put(std::uint32_t cp) {
    char buf[4];
    int n = 0;
    if (cp < 0x80) {
      buf[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string apc;  // payload of the APC string in progress

  void vtPrintAscii(std::span<const std::uint8_t> bytes) {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void vt(const terminal::stream::Action& a) {
    using T = terminal::stream::ActionTag;
    if (a.tag == T::print) {
      put(a.value);
      return;
    }
    if (a.tag == T::print_slice) {
      for (auto cp : a.codepoints) put(cp);
      return;
    }
    if (a.tag == T::apc_put_slice) {
      apc.append(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      return;
    }
    flush();
    std::string e = fmt::format("{}", static_cast<int>(a.tag));
    switch (a.tag) {
      case T::cursor_pos: e = fmt::format("cursor_pos {},{}", a.value, a.value2); break;
      case T::cursor_up: e = fmt::format("cursor_up {}", a.value); break;
      case T::cursor_down: e = fmt::format("cursor_down {}", a.value); break;
      case T::cursor_left: e = fmt::format("cursor_left {}", a.value); break;
      case T::cursor_right: e = fmt::format("cursor_right {}", a.value); break;
      case T::carriage_return: e = "cr"; break;
      case T::linefeed: e = "lf"; break;
      case T::backspace: e = "bs"; break;
      case T::insert_blanks: e = fmt::format("insert_blanks {}", a.value); break;
      case T::insert_columns: e = fmt::format("insert_columns {}", a.value); break;
      case T::delete_columns: e = fmt::format("delete_columns {}", a.value); break;
      case T::erase_display_below: e = fmt::format("ed_below {}", a.flag); break;
      case T::erase_display_complete: e = fmt::format("ed_complete {}", a.flag); break;
      case T::erase_display_scroll_complete: e = fmt::format("ed_scroll_complete {}", a.flag); break;
      case T::erase_line_right: e = fmt::format("el_right {}", a.flag); break;
      case T::tab_clear_current: e = "tab_clear_current"; break;
      case T::tab_reset: e = "tab_reset"; break;
      case T::active_status_display: e = fmt::format("status_display {}", a.value); break;
      case T::save_cursor: e = "save_cursor"; break;
      case T::restore_cursor: e = "restore_cursor"; break;
      case T::decaln: e = "decaln"; break;
      case T::index: e = "index"; break;
      case T::set_mode: e = fmt::format("set_mode {}", a.value); break;
      case T::reset_mode: e = fmt::format("reset_mode {}", a.value); break;
      case T::request_mode: e = fmt::format("request_mode {}", a.value); break;
      case T::request_mode_unknown: e = fmt::format("request_mode_unknown {} {}", a.value, a.flag); break;
      case T::save_mode: e = fmt::format("save_mode {}", a.value); break;
      case T::device_status: e = fmt::format("device_status {}", a.value); break;
      case T::device_attributes: e = fmt::format("device_attributes {}", a.value); break;
      case T::modify_key_format: e = fmt::format("modify_key_format {}", a.value); break;
      case T::resize_window: e = fmt::format("resize_window {},{}", a.value, a.value2); break;
      case T::request_xt_checksum:
        e = fmt::format("checksum {} {},{},{},{}", a.value, a.rect[0], a.rect[1], a.rect[2], a.rect[3]);
        break;
      case T::cursor_style: e = fmt::format("cursor_style {}", a.value); break;
      case T::top_and_bottom_margin: e = fmt::format("tb_margin {},{}", a.value, a.value2); break;
      case T::kitty_keyboard_push: e = fmt::format("kitty_push {}", a.value); break;
      case T::soft_reset: e = "soft_reset"; break;
      case T::xtversion: e = "xtversion"; break;
      case T::title_push: e = "title_push"; break;
      case T::invoke_charset:
        e = fmt::format("invoke {} G{} {}", static_cast<int>(a.bank), static_cast<int>(a.slot), a.flag);
        break;
      case T::configure_charset:
        e = fmt::format("charset G{} {}", static_cast<int>(a.slot), static_cast<int>(a.charset));
        break;
      case T::window_title: e = "window_title"; break;
      case T::program_status: e = "program_status"; break;
      case T::program_resume:
        e = "program_resume " + std::string(a.osc->get<terminal::osc::parsers::program_resume::Command>()->body);
        break;
      case T::kel_session_plan: e = "kel_session_plan " + std::string(a.osc->get<terminal::osc::KelSessionPlan>()->json); break;
      case T::start_hyperlink: e = "start_hyperlink"; break;
      case T::end_hyperlink: e = "end_hyperlink"; break;
      case T::mouse_shape: e = fmt::format("mouse_shape {}", a.value); break;
      case T::color_operation: e = "color_operation"; break;
      case T::apc_start: apc.clear(); e = "apc_start"; break;
      case T::apc_end: e = fmt::format("apc_end {} {}", apc, a.flag); break;
      case T::dcs_hook: e = fmt::format("dcs_hook {}", static_cast<char>(a.dcs.final)); break;
      case T::dcs_put: e = fmt::format("dcs_put {}", static_cast<char>(a.value)); break;
      case T::dcs_unhook: e = "dcs_unhook"; break;
      case T::set_attributes: {
        e = "sgr ";
        for (auto b : a.csi.intermediates()) e.push_back(static_cast<char>(b));
        for (std::size_t i = 0; i < a.csi.params().size(); ++i) {
          const char* sep = i == 0 ? "" : ((a.csi.params_sep >> (i - 1)) & 1) ? ":" : ",";
          e += fmt::format("{}{}", sep, a.csi.params()[i]);
        }
        e.push_back(static_cast<char>(a.csi.final));
        break;
      }
      default: break;
    }
    events.push_back(e);
  }
  std::vector<std::string> all() {
    flush();
    return events;
  }
};

using RecordingStream = terminal::stream::Stream<RecordingHandler>;

}  // namespace kel::test
