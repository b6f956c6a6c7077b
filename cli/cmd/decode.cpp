// `tolvex decode HEX`: a track's raw bytes (read order) to its text,
// offline, in a format given or with --auto found from the bits.
#include "cli/command.h"

#include "card/format_detect.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct DecodeRequest {
    std::string hex;
    FormatChoice format;
    bool auto_detect = false; // find the format from the bits instead
};
struct DecodeResult {
    Decoded decoded;
    // auto_detect: the readings, best first (the first one found); the
    // text is the best reading's.
    std::vector<DetectedTrack> readings;
};

DecodeResult decode_hex(const DecodeRequest& r) {
    const image::Format f = chosen_format(r.format);
    std::vector<uint8_t> raw;
    if (!image::parse_hex(r.hex, raw))
        throw Error(Kind::usage, "decode takes hexadecimal byte pairs, not \"" + r.hex + "\"");
    DecodeResult res;
    if (r.auto_detect) {
        if (raw.size() > image::max_raw_bytes)
            throw Error(Kind::usage,
                        "more than " + std::to_string(image::max_raw_bytes) + " bytes");
        res.readings = card::readings(raw);
        if (res.readings.empty())
            throw Error(Kind::device, "no data: every bit is zero");
        const DetectedTrack& best = res.readings.front();
        if (!best.found)
            throw Error(Kind::device, "no format found in these bits (the best reading, " +
                                          best.description + ", has " + std::to_string(best.score) +
                                          " bits of evidence; " +
                                          std::to_string(card::detect_threshold) + " are needed)");
        res.decoded.text = best.text;
        res.decoded.result = static_cast<int>(best.text.size());
        return res;
    }
    res.decoded = decode(raw, f);
    if (res.decoded.result <= 0)
        throw Error(Kind::device, res.decoded.result == 0
                                      ? "no data"
                                      : "the bits do not decode in that format (Read error)");
    return res;
}

Json document(const DecodeRequest& r, const DecodeResult& res) {
    Json j = {{"ok", true},
              {"command", "decode"},
              {"text", json_text(res.decoded.text)},
              {"result", res.decoded.result}};
    if (r.auto_detect) {
        j["readings"] = Json::array();
        for (const DetectedTrack& d : res.readings)
            j["readings"].push_back(detected_json(d, d.text));
    }
    return j;
}

class Decode : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_option("HEX", request_.hex, "the track's bytes in read order")
            ->type_name("")
            ->required();
        add_format_options(sub, request_.format);
        CLI::Option* detect =
            sub.add_flag("--auto", request_.auto_detect,
                         "find the format from the bits: width, parity, direction and start");
        for (const char* other : {"--format", "--width", "--parity", "--start", "--end"})
            detect->excludes(other);
    }

    int run(Console& c) override {
        const DecodeResult res = decode_hex(request_);
        c.show((request_.auto_detect ? res.readings.front().description + "\n" : "") +
                   res.decoded.text + "\n",
               document(request_, res));
        return 0;
    }

    std::vector<Completion> completions() const override { return format_completions(); }

  private:
    DecodeRequest request_;
};

} // namespace

std::unique_ptr<Command> make_decode() {
    return std::make_unique<Decode>();
}

} // namespace tolvex::cli
