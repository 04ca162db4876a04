// The agent's language texts: one table of keys with their section, limit
// and built-in default, and one process-wide buffer per text. The other
// modules refer to a text by its key.
#pragma once

#include <cstddef>
#include <cstdio>

enum TextId {
    T1,
    T2,
    T3,
    T4,
    T5,
    T6,
    MSG1,
    MSG2,
    MSG3,
    MSG4,
    MSG5,
    MSG6,
    TIP1,
    TIP2,
    TIP3,
    TIP4,
    M1,
    M2,
    M3,
    M4,
    M5,
    M6,
    M7,
    M8,
    M9,  // the receiver submenu
    M10, // its item that forgets the chosen receiver
    TEXT_COUNT
};

struct TextDef {
    const char* section;
    const char* key;
    std::size_t limit;    // characters without the terminating zero
    const char* fallback; // built-in default when the file has no such key
};

// In load order: Title, Message, Tip, Menu.
extern const TextDef kTextDefs[TEXT_COUNT];

// The longest limit (255) plus the terminator.
inline constexpr std::size_t TEXT_BUFFER = 256;

// The current text of a key; empty until a settings load filled it.
const char* Text(TextId id);

// Stores a text, cut to its key's limit.
void SetText(TextId id, const char* text);

// Copies a text into a fixed field, cut to the field (always terminated).
template <std::size_t N> void CopyText(char (&field)[N], const char* text)
{
    std::snprintf(field, N, "%s", text ? text : "");
}

// Empties every text (the state before the first successful load).
void ClearTexts();
