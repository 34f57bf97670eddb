// veltrano-console-check: runs veltrano-cli.exe in a console of its own at code page 936 (a
// Chinese Windows' own) and checks, for each way the program ends (a normal end, a usage error, a
// failed run, Ctrl+C during a run), that the console's code pages are the same afterwards and that
// the program's Chinese text reads right on the console's screen.
//
//   veltrano-console-check.exe CLI BROKEN_WORKBOOK STALLING_WORKBOOK
//
// STALLING_WORKBOOK holds a link to a server that never answers, so the run lasts until Ctrl+C.
// Prints one line per case; exit status 0 when every case passed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace {

HANDLE g_report = INVALID_HANDLE_VALUE;

void report(const std::wstring& line) {
    const std::wstring text = line + L"\r\n";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(g_report, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Ctrl+C is for the program under test; this one stays.
BOOL WINAPI keep_running(DWORD) { return TRUE; }

HANDLE open_console(const wchar_t* name) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, OPEN_EXISTING, 0, nullptr);
}

void clear_screen(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out, &info);
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, COORD{0, 0}, &done);
    SetConsoleCursorPosition(out, COORD{0, 0});
}

std::wstring screen_text(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out, &info);
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    std::wstring text(cells, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, text.data(), cells, COORD{0, 0}, &read);
    text.resize(read);
    // A wide character takes two cells; the second may read as a copy or a blank.
    std::wstring squeezed;
    for (const wchar_t c : text) {
        if (c != L' ' && (squeezed.empty() || squeezed.back() != c || c < 0x2E80)) {
            squeezed += c;
        }
    }
    return squeezed;
}

std::wstring without_blanks(const std::wstring& s) {
    std::wstring out;
    for (const wchar_t c : s) {
        if (c != L' ') out += c;
    }
    return out;
}

struct Case {
    std::wstring name;
    std::wstring arguments;
    DWORD exit_code;
    std::wstring shown;  // a text the screen must hold
    bool interrupt;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    g_report = GetStdHandle(STD_OUTPUT_HANDLE);
    if (argc != 4) {
        report(L"usage: veltrano-console-check CLI BROKEN_WORKBOOK STALLING_WORKBOOK");
        return 2;
    }
    const std::wstring cli = argv[1];
    FreeConsole();
    if (!AllocConsole()) {
        report(L"FAILED  no console could be made");
        return 1;
    }
    SetConsoleCtrlHandler(keep_running, TRUE);
    const UINT code_page = 936;
    SetConsoleOutputCP(code_page);
    SetConsoleCP(code_page);
    const HANDLE out = open_console(L"CONOUT$");
    const HANDLE in = open_console(L"CONIN$");
    const std::vector<Case> cases = {
        {L"正常结束 (--version)", L"--version", 0, L"veltrano-cli", false},
        {L"用法错误", L"--height 7 x.xlsx", 2, L"错误:--height只能是", false},
        {L"处理失败", L"--accept-disclaimer \"" + std::wstring(argv[2]) + L"\"", 1, L"处理失败",
         false},
        {L"Ctrl+C", L"\"" + std::wstring(argv[3]) + L"\"", 130, L"处理已中断", true},
    };
    int failures = 0;
    for (const Case& c : cases) {
        clear_screen(out);
        std::wstring command = L"\"" + cli + L"\" " + c.arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process)) {
            report(L"FAILED  " + c.name + L": the program did not start");
            ++failures;
            continue;
        }
        if (c.interrupt) {
            Sleep(3000);  // the run is waiting for the silent server by now
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        }
        const bool ended = WaitForSingleObject(process.hProcess, 90000) == WAIT_OBJECT_0;
        DWORD exit_code = 0;
        GetExitCodeProcess(process.hProcess, &exit_code);
        if (!ended) TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        const UINT output_after = GetConsoleOutputCP();
        const UINT input_after = GetConsoleCP();
        const std::wstring screen = screen_text(out);
        const bool shown =
            without_blanks(screen).find(without_blanks(c.shown)) != std::wstring::npos;
        const bool ok = ended && exit_code == c.exit_code && output_after == code_page &&
                        input_after == code_page && shown;
        report(std::wstring(ok ? L"passed  " : L"FAILED  ") + c.name + L": exit " +
               std::to_wstring(exit_code) + L", code page " + std::to_wstring(code_page) + L" -> " +
               std::to_wstring(output_after) + L"/" + std::to_wstring(input_after) +
               (shown ? L", text shown" : L", text not shown: " + screen.substr(0, 200)));
        if (!ok) ++failures;
        SetConsoleOutputCP(code_page);  // the next case starts from the same page
        SetConsoleCP(code_page);
    }
    return failures == 0 ? 0 : 1;
}
