// `tolvex encode TEXT`: a track's text to its raw bytes, offline, in read
// order and (in the document) in the order raw writes take.
#include "cli/command.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

class Encode : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_option("TEXT", text_, "the track's text")->type_name("")->required();
        add_format_options(sub, format_);
    }

    int run(Console& c) override {
        const std::vector<uint8_t> raw = encode_text(text_, chosen_format(format_));
        const std::vector<uint8_t> device_order = reverse_bits(raw);
        c.show(image::to_hex(raw, " ") + "\n", Json{{"ok", true},
                                                    {"command", "encode"},
                                                    {"raw", image::to_hex(raw)},
                                                    {"write_raw", image::to_hex(device_order)},
                                                    {"bytes", raw.size()}});
        return 0;
    }

    std::vector<Completion> completions() const override { return format_completions(); }

  private:
    std::string text_;
    FormatChoice format_;
};

} // namespace

std::unique_ptr<Command> make_encode() {
    return std::make_unique<Encode>();
}

} // namespace tolvex::cli
