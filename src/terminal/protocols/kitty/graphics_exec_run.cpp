// Executing kitty graphics commands: dispatch, transmission with chunked
// loads, query, display and delete.
#include <algorithm>
#include <new>

#include "base/out_of_memory.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_exec {
namespace {

namespace gs = graphics_storage;
using graphics_command::Action;
using graphics_command::Transmission;
using graphics_image::Image;
using graphics_image::LoadingImage;

constexpr std::string_view kLogScope = "kitty_gfx";
constexpr std::string_view kOutOfMemory = "ENOMEM: out of memory";
// Returned when no reply is due: after an unfinished chunk, a delete, or an image the client gave
// no identifier.
const Response kEmpty{"OK", 0, 0, 0, 0};

}  // namespace

std::optional<Response> execute(gs::Environment& host, const Command& cmd) {
  gs::ImageStorage& st = host.activeStorage();
  if (!st.enabled()) return std::nullopt;
  // A refusal ends the command here, before a load in progress is touched, so the next chunk can
  // still continue that load.
  if (auto refusal = checkIdentifiers(cmd)) return refusal->reply;
  Quiet quiet = cmd.quiet;
  Response r;
  switch (cmd.action()) {
    case Action::query: r = query(host, cmd); break;
    case Action::transmit:
    case Action::transmit_and_display:
    case Action::transmit_animation_frame: {
      const Transmission* t = cmd.transmission();
      // Only direct data continues a load. A command that names a file or shared memory starts a
      // new transmission, and the unfinished one is dropped.
      if (st.loading && t->medium != Transmission::Medium::direct) st.loading.reset();
      if (st.loading) {
        // A chunk at level no takes over the level of the load; another level replaces it for the
        // rest of the load. If the load began with failures, a chunk with no stays silent, and one
        // with ok switches this and later chunks to ok. This has to happen before the handler
        // runs, as the last chunk removes the load.
        if (cmd.quiet == Quiet::no) quiet = st.loading->quiet;
        else st.loading->quiet = cmd.quiet;
      }
      if (cmd.action() == Action::transmit_animation_frame) {
        gs::ImageStorage::Bound bound(st, host.activePages());
        // The callback lets the frame handler give back chunks of a plain image without knowing
        // the Environment.
        r = transmitAnimationFrame(bound, cmd, [&](const Command& c) { return transmit(host, c); });
      } else {
        r = transmit(host, cmd);
      }
      break;
    }
    case Action::display: r = display(host, *cmd.display()); break;
    case Action::del: r = del(host, std::get<graphics_command::Delete>(cmd.control)); break;
    case Action::control_animation: {
      gs::ImageStorage::Bound bound(st, host.activePages());
      r = controlAnimation(bound, std::get<graphics_command::AnimationControl>(cmd.control));
      break;
    }
    case Action::compose_animation: {
      gs::ImageStorage::Bound bound(st, host.activePages());
      r = composeAnimation(bound, std::get<graphics_command::AnimationFrameComposition>(cmd.control));
      break;
    }
  }
  return filterResponse(r, quiet);
}

// Takes the same init and complete steps as transmit, but on a local load, so st.loading and the
// stored images stay as they are. Reading still has its side effects: a temporary file or shared
// memory object is removed once it has been accepted for reading.
Response query(gs::Environment& host, const Command& cmd) {
  gs::ImageStorage& st = host.activeStorage();
  const auto ids = cmd.identifiers();
  if (ids.image_id == 0) return Response{"EINVAL: image ID required", 0, 0, 0, 0};
  Response r{"OK", ids.image_id, ids.image_number, ids.placement_id, 0};
  auto load = LoadingImage::init(cmd, st.image_limits, st.loadByteCap());
  if (!load) {
    encodeError(r, load.error());
    return r;
  }
  auto img = load->complete();
  if (!img) encodeError(r, img.error());
  return r;
}

Response del(gs::Environment& host, const graphics_command::Delete& d) {
  gs::ImageStorage& st = host.activeStorage();
  // The unfinished load goes too, so a chunk arriving after the delete starts a new transmission
  // and does not complete the old one.
  st.loading.reset();
  st.del(host.activePages(), host.geometry(), host.cursorX(), host.cursorY(), d.action);
  return kEmpty;
}

// A first command builds a new load, a further chunk adds to st.loading. Both paths meet at the id
// assignment; after it the load is either parked in st.loading for more chunks or completed,
// stored and, if requested, displayed.
Response transmit(gs::Environment& host, const Command& cmd) {
  gs::ImageStorage& st = host.activeStorage();
  PageList& pages = host.activePages();
  if (st.loading && st.loading->frame) {
    gs::ImageStorage::Bound bound(st, pages);
    return transmitAnimationFrame(bound, cmd, [&](const Command& c) { return transmit(host, c); });
  }
  const Transmission* t = cmd.transmission();
  // Replies to a chunked load name the ids of its first command, since later chunks need not
  // repeat them. The copy is taken before the load is moved away.
  Response base = st.loading ? st.loading->response
                             : Response{"OK", t->image_id, t->image_number, t->placement_id, 0};
  std::unique_ptr<LoadingImage> load;
  bool fresh = false;
  if (st.loading) {
    if (auto added = st.loading->addData(cmd.data); !added) {
      encodeError(base, added.error());
      return base;
    }
    if (t->more_chunks) return kEmpty;
    // From here the local pointer owns the load, so a failure in complete or addImage discards it
    // and the next command begins afresh.
    load = std::move(st.loading);
  } else {
    // The old image of this id goes before the new data is looked at, so a
    // failed retransmission still leaves no image under the id.
    if (t->image_id != 0) {
      st.del(pages, host.geometry(), host.cursorX(), host.cursorY(),
             graphics_command::Delete::Id{t->image_id, 0, true});
    }
    auto started = LoadingImage::init(cmd, st.image_limits, st.loadByteCap());
    if (!started) {
      encodeError(base, started.error());
      return base;
    }
    if (!out_of_memory::attempt([&] {
      load = std::make_unique<LoadingImage>(std::move(*started));
    })) {
      base.message = kOutOfMemory;
      return base;
    }
    fresh = true;
  }
  // The id is chosen when the load starts, before it may be parked, so the last chunk finds it set
  // and skips this. A client that gave a number gets an explicit id; one that gave nothing gets an
  // implicit id, and the flag remembers that until the reply is decided.
  if (load->image.id == 0) {
    if (load->image.number != 0) {
      load->image.id = st.nextImageId(gs::ImageStorage::IdKind::explicit_);
    } else {
      load->image.id = st.nextImageId(gs::ImageStorage::IdKind::implicit);
      load->image.metadata |= Image::kImplicitId;
    }
  }
  // No length has been checked so far; complete does that once the last chunk is in.
  if (fresh && t->more_chunks) {
    st.loading = std::move(load);
    return kEmpty;
  }
  auto done = load->complete();
  if (!done) {
    encodeError(base, done.error());
    return base;
  }
  // These are read out now because done is moved into the storage and the load is released before
  // addImage runs.
  const std::uint32_t id = done->id;
  const bool implicit = (done->metadata & Image::kImplicitId) != 0;
  const std::optional<graphics_command::Display> request = load->display;
  load.reset();
  if (auto added = st.addImage(pages, std::move(*done)); !added) {
    encodeError(base, added.error());
    return base;
  }
  Response r;
  if (request) {
    graphics_command::Display d = *request;
    // The request may hold only a number or no identifier at all, so it is pointed at the id just
    // stored. If the display fails, the image stays stored and the reply carries the display
    // error.
    d.image_id = id;
    r = display(host, d);
    r.id = id;
  } else {
    r = base;
    r.id = id;
  }
  // Without an id or number of its own the client could not match a reply to the image, so even a
  // failed display goes unanswered here.
  if (implicit) return kEmpty;
  return r;
}

// Only a placement at the cursor has a tracked pin; virtual and relative ones leave pin null. The
// null test therefore decides both whether there is a pin to release on failure and whether the
// cursor may move.
Response display(gs::Environment& host, const graphics_command::Display& d) {
  gs::ImageStorage& st = host.activeStorage();
  PageList& pages = host.activePages();
  const gs::Geometry g = host.geometry();
  if (d.image_id == 0 && d.image_number == 0) {
    return Response{"EINVAL: image ID or number required", 0, 0, 0, 0};
  }
  Response r{"OK", d.image_id, d.image_number, d.placement_id, 0};
  if (d.parent_id != 0 && d.virtual_placement) {
    r.message = "EINVAL: virtual placement cannot refer to a parent";
    return r;
  }
  // The id wins when both are set, which can happen when transmit passes on the display request of
  // a numbered image.
  Image* img = d.image_id != 0 ? st.imageById(d.image_id) : st.imageByNumber(d.image_number);
  if (img == nullptr) {
    r.message = "ENOENT: image not found";
    return r;
  }
  const std::uint32_t image_id = img->id;
  r.id = image_id;

  gs::Placement p;
  PageList::Pin* pin = nullptr;
  if (d.virtual_placement) {
    p.location = gs::Placement::Virtual{};
  } else if (d.parent_id != 0) {
    // The result is either the key of the parent placement or the error text that becomes the
    // reply.
    auto parent = st.resolveParent(pages, d.parent_id, d.parent_placement_id, image_id, d.placement_id);
    if (auto* text = std::get_if<std::string_view>(&parent)) {
      r.message = *text;
      return r;
    }
    p.location = gs::Placement::Relative{std::get<gs::PlacementKey>(parent), d.horizontal_offset,
                                         d.vertical_offset};
  } else {
    auto at = pages.pin(point::Point{point::Tag::active, {host.cursorX(), host.cursorY()}});
    Result<PageList::Pin*> tracked = at ? pages.trackPin(*at) : fail(Error::OutOfMemory);
    if (!tracked) {
      parser_log::warn(kLogScope, "failed to create pin for Kitty graphics err=error.{}",
                       errorName(tracked.error()));
      r.message = "EINVAL: failed to prepare terminal state";
      return r;
    }
    pin = *tracked;
    p.location = gs::Placement::AtPin{pin};
  }
  p.x_offset = d.x_offset;
  p.y_offset = d.y_offset;
  // cellOffset works from the offsets stored just above, and its result then replaces them, so the
  // order of these lines matters.
  const auto off = p.cellOffset(g);
  p.x_offset = off.width;
  p.y_offset = off.height;
  p.source_x = d.x;
  p.source_y = d.y;
  p.source_width = d.width;
  p.source_height = d.height;
  p.columns = d.columns;
  p.rows = d.rows;
  p.z = d.z;
  if (!st.addPlacement(pages, image_id, d.placement_id, p)) {
    // No placement holds the pin after a failure, so nothing else would ever untrack it.
    if (pin != nullptr) pages.untrackPin(pin);
    r.message = kOutOfMemory;
    return r;
  }

  if (pin != nullptr && d.cursor_movement == graphics_command::Display::CursorMovement::after) {
    // Looked up again by id, because the pointer from before addPlacement may no longer be
    // current.
    img = st.imageById(image_id);
    const auto grid = p.gridSize(*img, g);
    // The cursor ends on the image's last row, just right of it. On 80 columns, an image of 10 by
    // 4 cells at column 5 gives nx 15 and 3 lines; at column 75 nx is 85, past the edge, so it
    // moves 4 lines and goes to column 0.
    const std::uint64_t nx = std::uint64_t{host.cursorX()} + grid.cols;
    const std::uint64_t lines = (grid.rows > 0 ? grid.rows - 1 : 0) + (nx >= g.cols ? 1 : 0);
    const std::uint16_t cx = host.cursorX();
    const std::uint16_t cy = host.cursorY();
    // Bounds the loop, as the row count can come from the client and be huge. With 24 rows, the
    // bottom margin at 23 and the cursor inside the region at row 20, the limit is 24 + 3 = 27: 3
    // steps to the margin and a full screen beyond.
    std::uint64_t limit = g.rows;
    if (g.top <= cy && cy <= g.bottom && g.left <= cx && cx <= g.right) limit += g.bottom - cy;
    for (std::uint64_t i = 0; i < std::min(lines, limit); ++i) {
      // The image is already placed, so a failed move is only logged; the column is still set and
      // the reply stays OK.
      if (auto moved = host.index(); !moved) {
        parser_log::warn(kLogScope, "failed to move cursor: error.{}", errorName(moved.error()));
        break;
      }
    }
    host.cursorHorizontalAbsolute(nx >= g.cols ? 0 : static_cast<std::uint16_t>(nx));
  }
  return r;
}

}  // namespace kel::terminal::kitty::graphics_exec
