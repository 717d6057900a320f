// Writes the resource script of Updater.exe from the program's one source of
// dialog templates, strings, icon and version information, so that the
// executable's resources never drift from what the other front ends show.
//   usage: trv_rc_writer OUTPUT_FOLDER   (writes updater.rc, app.ico, updater.manifest)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "res/app_icon.xpm"
#include "res/dialog_templates.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "res/version_info.h"

namespace {

// A C string as the resource compiler reads it: quotes doubled, control
// characters as escapes.
std::string Quoted(const char* text) {
    // The resource compiler takes a doubled quote inside a string, not a backslash before it,
    // which is why this case differs from the escapes below.
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case '"': out += "\"\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // Bytes above 0x7F pass unchanged; the script's code_page(65001) line makes the
            // compiler read them as UTF-8.
            default: out += *p;
        }
    }
    return out + "\"";
}

// Builds one statement of the dialog's body. The style words are gathered first, but only the
// drop-down list, progress bar and edit branches write them, so kHidden and kVScroll have no
// effect on buttons, icons and labels.
std::string ControlLine(const ControlTemplate& c) {
    using namespace style;
    std::ostringstream line;
    const std::string id = c.id < 0 ? "-1" : std::to_string(c.id);
    const std::string where =
        std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.w) + ", " + std::to_string(c.h);
    std::string styles;
    // Joins the style words with " | " and puts nothing before the first one.
    auto add = [&styles](const char* s) { styles += styles.empty() ? s : std::string(" | ") + s; };
    if (c.styles & kHidden) add("NOT WS_VISIBLE");
    if (c.styles & kVScroll) add("WS_VSCROLL");
    switch (c.kind) {
        case ControlKind::PushButton:
            line << ((c.styles & kDefaultButton) ? "    DEFPUSHBUTTON " : "    PUSHBUTTON ") << Quoted(c.text) << ", "
                 << id << ", " << where;
            // The extended style is the field after the style, so a style has to be written to
            // reach it; WS_TABSTOP, which a button has by default, fills that place.
            if (c.styles & kStaticEdge) line << ", WS_TABSTOP, WS_EX_STATICEDGE";
            break;
        case ControlKind::DropDownList:
            add("CBS_DROPDOWNLIST");
            add("WS_TABSTOP");
            line << "    COMBOBOX " << id << ", " << where << ", " << styles;
            break;
        case ControlKind::ProgressBar:
            // CONTROL demands a style field, hence the "0" without a border. Its position comes
            // after the style, the reverse of the other statements.
            add((c.styles & kBorder) ? "WS_BORDER" : "0");
            line << "    CONTROL \"\", " << id << ", \"msctls_progress32\", " << styles << ", " << where;
            break;
        case ControlKind::Edit:
            if (c.styles & kReadOnly) add("ES_READONLY");
            if (c.styles & kAutoHScroll) add("ES_AUTOHSCROLL");
            if (c.styles & kMultiline) add("ES_MULTILINE");
            if (c.styles & kWantReturn) add("ES_WANTRETURN");
            // EDITTEXT draws a border unless told otherwise, so its absence must be written out.
            // IDC_STATUS_TEXT ends as "12, 77, 220, 12, ES_READONLY | ES_AUTOHSCROLL | NOT
            // WS_BORDER".
            if (c.styles & kNoBorder) add("NOT WS_BORDER");
            line << "    EDITTEXT " << id << ", " << where << ", " << styles;
            break;
        // An icon's first field is the number of the icon resource, not a text; the control's own
        // number follows it.
        case ControlKind::Icon: line << "    ICON " << c.resource << ", " << id << ", " << where; break;
        case ControlKind::Static: line << "    LTEXT " << Quoted(c.text) << ", " << id << ", " << where; break;
    }
    return line.str() + "\n";
}

// Writes a whole dialog; a null extendedStyles leaves the EXSTYLE line out. DIALOGEX rather than
// DIALOG is needed for the weight, italic and character set fields after the font name, where 0x1
// is the default character set.
std::string DialogBlock(const DialogTemplate& d, const char* styles, const char* extendedStyles) {
    std::ostringstream block;
    block << d.id << " DIALOGEX 0, 0, " << d.w << ", " << d.h << "\n"
          << "STYLE " << styles << "\n";
    if (extendedStyles != nullptr) block << "EXSTYLE " << extendedStyles << "\n";
    block << "CAPTION " << Quoted(d.caption) << "\n"
          << "FONT " << d.fontPointSize << ", " << Quoted(d.fontFamily) << ", 0, 0, 0x1\n"
          << "BEGIN\n";
    // The order of the statements becomes the tab order, so the span's order must be kept.
    for (const ControlTemplate& c : d.controls) block << ControlLine(c);
    block << "END\n\n";
    return block.str();
}

std::string VersionNumbers(const char* dotted) {
    std::string out = dotted;
    for (char& ch : out) {
        if (ch == '.') ch = ',';
    }
    return out;
}

std::string ResourceScript() {
    std::ostringstream rc;
    // The file names in this block must match those main writes beside the script. Manifest number
    // 1 is the one Windows looks for when it starts an executable.
    rc << "// Made at build time from res/ by trv_rc_writer: edit res/, not this file.\n"
       << "#include <windows.h>\n"
       << "#include <commctrl.h>\n"
       << "#pragma code_page(65001)\n\n"
       << "LANGUAGE LANG_NEUTRAL, SUBLANG_NEUTRAL\n\n"
       << "1 RT_MANIFEST \"updater.manifest\"\n"
       << IDR_MAINFRAME << " ICON \"app.ico\"\n\n";
    // A pop-up with caption, system menu and modal frame, visible, with a task-bar
    // button of its own; no minimise or maximise box.
    rc << DialogBlock(MainDialogTemplate(), "DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU",
                      "WS_EX_APPWINDOW");
    // Without WS_VISIBLE here: a modal dialog is shown by the system when it is run.
    rc << DialogBlock(AboutDialogTemplate(), "DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU", nullptr);
    rc << "STRINGTABLE\nBEGIN\n";
    for (const StringEntry& entry : StringTable()) rc << "    " << entry.id << ", " << Quoted(entry.text) << "\n";
    rc << "END\n\n";
    // One string block for Japanese (0x0411) in code page 932.
    rc << "VS_VERSION_INFO VERSIONINFO\n"
       << "FILEVERSION " << VersionNumbers(versioninfo::kFileVersion) << "\n"
       << "PRODUCTVERSION " << VersionNumbers(versioninfo::kProductVersion) << "\n"
       << "FILEFLAGSMASK VS_FFI_FILEFLAGSMASK\nFILEFLAGS 0\nFILEOS VOS_NT_WINDOWS32\nFILETYPE VFT_APP\nFILESUBTYPE 0\n"
       << "BEGIN\n    BLOCK \"StringFileInfo\"\n    BEGIN\n        BLOCK \"041103a4\"\n        BEGIN\n";
    const std::pair<const char*, const char*> values[] = {
        {"CompanyName", versioninfo::kCompanyName},         {"FileDescription", versioninfo::kFileDescription},
        {"FileVersion", versioninfo::kFileVersion},         {"InternalName", versioninfo::kInternalName},
        {"LegalCopyright", versioninfo::kLegalCopyright},   {"OriginalFilename", versioninfo::kInternalName},
        {"ProductName", versioninfo::kProductName},         {"ProductVersion", versioninfo::kProductVersion},
    };
    for (const auto& [key, value] : values) rc << "            VALUE \"" << key << "\", " << Quoted(value) << "\n";
    // The pair must name the string block above, since readers use it to find the strings: 932 is
    // 0x03a4, which with 0x0411 gives "041103a4".
    rc << "        END\n    END\n    BLOCK \"VarFileInfo\"\n    BEGIN\n        VALUE \"Translation\", 0x411, 932\n"
       << "    END\nEND\n";
    return rc.str();
}

// Runs with the rights of the user who starts it, DPI-aware, with version 6 of
// the common controls (the platform's current look).
constexpr const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="MERQ.TRV62.Updater" version="1.0.0.0" processorArchitecture="amd64"/>
  <description>MERQ TRV-62 Firmware Updater</description>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>
    </windowsSettings>
  </application>
</assembly>
)";

// ---------------------------------------------------------------- the icon

struct Rgba {
    uint8_t r, g, b, a;
};

// The 32 x 32 picture of the XPM (one character per pixel).
std::vector<Rgba> IconPixels(int* size) {
    int width = 0, height = 0, colours = 0, perPixel = 0;
    // The first XPM string holds the measures. The colour entries follow from index 1, and the
    // pixel rows from index 1 + colours.
    std::sscanf(app_icon_xpm[0], "%d %d %d %d", &width, &height, &colours, &perPixel);
    std::map<char, Rgba> palette;
    for (int i = 1; i <= colours; ++i) {
        const std::string entry = app_icon_xpm[i];
        // Takes what stands behind the colour key: "X c #FF8000" leaves "#FF8000", which splits
        // into 255, 128 and 0.
        const std::string value = entry.substr(entry.find(" c ") + 3);
        Rgba colour{0, 0, 0, 0};
        // A value that is no hex number, such as "None", stays fully transparent.
        if (value[0] == '#') {
            const unsigned long rgb = std::stoul(value.substr(1), nullptr, 16);
            colour = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
        }
        palette[entry[0]] = colour;
    }
    std::vector<Rgba> pixels;
    for (int y = 0; y < height; ++y) {
        // A character without a palette entry gets a zeroed one from operator[] and so is
        // transparent too.
        for (int x = 0; x < width; ++x) pixels.push_back(palette[app_icon_xpm[1 + colours + y][x]]);
    }
    *size = width;
    return pixels;
}

// Appends the lowest byte first: 40 in four bytes is 28 00 00 00 in hex. At most four bytes may be
// asked for, as a shift by 32 is undefined.
void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One 32-bit image of the icon file: header, colours bottom-up, then the mask.
std::string IconImage(const std::vector<Rgba>& source, int sourceSize, int size) {
    std::string image;
    // Mask rows hold one bit per pixel and are padded to 32 bits: 4 bytes for size 16, 8 for size
    // 48.
    const int maskStride = ((size + 31) / 32) * 4;
    // The fields up to the four zeros form a bitmap header of 40 bytes, the length it states
    // first. Their order and widths are fixed by the format.
    PutLe(image, 40, 4);
    PutLe(image, static_cast<uint32_t>(size), 4);
    PutLe(image, static_cast<uint32_t>(size * 2), 4);  // colours and mask
    PutLe(image, 1, 2);
    PutLe(image, 32, 2);
    PutLe(image, 0, 4);
    // Counts the colours and the mask without the header: 16 * 16 * 4 + 4 * 16 = 1088 for size 16.
    PutLe(image, static_cast<uint32_t>(size * size * 4 + maskStride * size), 4);
    for (int i = 0; i < 4; ++i) PutLe(image, 0, 4);
    // Scales by picking the nearest source pixel towards the top left, with no blending. For size
    // 48 from 32, x = 47 takes 47 * 32 / 48 = 31, so the index stays inside the source.
    auto at = [&](int x, int y) { return source[(y * sourceSize / size) * sourceSize + x * sourceSize / size]; };
    // A positive height in the header means the last row comes first; the mask below follows the
    // same order.
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const Rgba p = at(x, y);
            image += static_cast<char>(p.b);
            image += static_cast<char>(p.g);
            image += static_cast<char>(p.r);
            image += static_cast<char>(p.a);
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        std::string row(static_cast<size_t>(maskStride), '\0');
        for (int x = 0; x < size; ++x) {
            // A set bit marks a transparent pixel, with the leftmost pixel in the top bit: x = 9
            // sets 0x40 in byte 1.
            if (at(x, y).a == 0) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        }
        image += row;
    }
    return image;
}

std::string IconFile() {
    int sourceSize = 0;
    const std::vector<Rgba> pixels = IconPixels(&sourceSize);
    const int sizes[] = {16, 32, 48};
    std::vector<std::string> images;
    // The directory loop below pairs images[i] with sizes[i], so both must keep one order.
    for (int size : sizes) images.push_back(IconImage(pixels, sourceSize, size));
    std::string file;
    PutLe(file, 0, 2);
    PutLe(file, 1, 2);
    PutLe(file, static_cast<uint32_t>(images.size()), 2);
    // The first image starts behind the 6-byte header and a 16-byte entry per image: 6 + 16 * 3 =
    // 54. The image of size 16 takes 40 + 1088 = 1128 bytes, so the second starts at 1182.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        // Width and height have one byte each, so a size of 256 would be stored as 0, which the
        // icon format reads as 256.
        file += static_cast<char>(sizes[i]);
        file += static_cast<char>(sizes[i]);
        PutLe(file, 0, 2);  // no palette, reserved
        PutLe(file, 1, 2);
        PutLe(file, 32, 2);
        PutLe(file, static_cast<uint32_t>(images[i].size()), 4);
        PutLe(file, offset, 4);
        offset += static_cast<uint32_t>(images[i].size());
    }
    // The images follow without gaps in directory order, as the offsets assume.
    for (const std::string& image : images) file += image;
    return file;
}

bool Write(const std::string& path, const std::string& content) {
    // Binary mode matters for the icon: on Windows, text mode would add a byte before each 0x0A
    // and shift the offsets.
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trv_rc_writer OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // The first failure stops the chain, and files written before it stay. The folder must already
    // exist, because opening a stream creates none.
    if (!Write(folder + "/updater.rc", ResourceScript()) || !Write(folder + "/updater.manifest", kManifest) ||
        !Write(folder + "/app.ico", IconFile())) {
        std::fprintf(stderr, "trv_rc_writer: cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
