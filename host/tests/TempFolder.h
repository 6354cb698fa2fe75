/*
 * Ties a directory's life to a C++ object: the constructor creates it and the destructor deletes
 * the whole tree. The static helpers read a file's bytes or test for a path, so a test can check
 * what was written. The folder's name ends in a Hangul syllable, so code given a path from here
 * has to cope with non-ASCII names.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the test.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // Shared by the instances of one process, so two folders alive together differ in name;
        // the process id separates test programs running side by side.
        static unsigned serial = 0;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 100) {
                std::fprintf(stderr, "cannot create a temporary folder with a Hangul name (error %lu): is the ko_KR.UTF-8 locale generated?\n", GetLastError());
                std::abort();
            }
            fPath = std::wstring(base) + L"kelvo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(++serial) + L"-\uD55C";
            if (CreateDirectoryW(fPath.c_str(), nullptr)) break;
        }
    }
    ~TempFolder() { RemoveTree(fPath); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return fPath; }
    std::wstring operator/(const std::wstring& name) const { return fPath + L"\\" + name; }

    static std::string ReadFile(const std::wstring& path) {
        std::string bytes;
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A marker instead of an empty string, because an existing empty file also reads as "".
        if (f == INVALID_HANDLE_VALUE) return "<missing>";
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
        CloseHandle(f);
        return bytes;
    }
    static bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

private:
    static void RemoveTree(const std::wstring& path) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                // Following these two entries would recurse into this folder again or climb into
                // its parent.
                if (name == L"." || name == L"..") continue;
                std::wstring child = path + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
                else DeleteFileW(child.c_str());
            } while (FindNextFileW(h, &found));
            // The search handle has to be closed first, since an open one can keep the folder from
            // being removed.
            FindClose(h);
        }
        RemoveDirectoryW(path.c_str());
    }
    std::wstring fPath;
};
