// The JSON documents of `tolvex --json` (one per command, on standard
// output), built from the operations' results. The shapes are the tool's
// interface to scripts and to the local web page, which reuses these.
#pragma once

#include "card/aamva.h"
#include "card/iso.h"
#include "cli/ops.h"

#include <nlohmann/json.hpp>

namespace tolvex::cli {

using Json = nlohmann::ordered_json;
using card::IsoFields;

// {"track": 1, "text": ..., "blank": ..., ["raw", "raw_bytes",
// "decode_result", "detected"], ["iso", "aamva"]}; iso adds the fields
// (null when the track is in no such layout). "detected" is there for raw
// bits that do not decode in the track's ISO format: detected_json, and
// "text" is then the detected format's text (when one is found).
Json track_json(const TrackRead& t, bool iso, bool show_pan);
Json iso_json(const std::optional<IsoFields>& f);
// {"layout": "aamva-track2", "issuer_number": ..., ...} or null.
Json aamva_json(const std::optional<card::AamvaFields>& f);
// {"found": ..., "clean": ..., "width", "parity", "start_sentinel", "end_sentinel",
// "direction": "forward"/"backward", "start_bit", "score", "threshold",
// "lrc_ok", "parity_errors", "description", "text"}: a reading, with `text`
// for its text (the reading's own, or masked).
Json detected_json(const DetectedTrack& d, const std::string& text);
// {"ok": true, "command": ..., "port": ..., "tracks": [...]}
Json read_json(const std::string& command, const std::string& port, const CardRead& read, bool iso,
               bool show_pan);
Json info_json(const std::string& port, const Info& info);
Json list_json(const std::vector<Candidate>& devices);
Json device_json(const Candidate& c);
// {"ok": false, "command": ..., "exit_code": ..., "error": {...}}
Json error_json(const std::string& command, const Error& e);
Json mismatches_json(const std::vector<Mismatch>& m);
// The error with its verify mismatches, and the message that lists them,
// masked as `read --iso` masks a track (the masked forms each mismatch
// carries): what was written or read is card data. Any other error as it
// is.
Error masked_error(const Error& e);

// Text for JSON: track bytes above 0x7F become the code points of their
// values, so that any byte a device sends can be shown.
std::string json_text(const std::string& bytes);
// The document as text, two-space indented, with a newline.
std::string dump(const Json& j);

} // namespace tolvex::cli
