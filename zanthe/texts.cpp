#include "zanthe/texts.h"

#include <cstdio>

const TextDef kTextDefs[TEXT_COUNT] = {
    {"Title", "t1", 49, "zanthe"},
    {"Title", "t2", 49, "No device found"},
    {"Title", "t3", 49, "Disconnected"},
    {"Title", "t4", 49, "Occupid by"},
    {"Title", "t5", 49, "Connected"},
    {"Title", "t6", 49, "Poor wireless signals"},
    {"Message", "msg1", 255, ""},
    {"Message", "msg2", 255, ""},
    {"Message", "msg3", 255, ""},
    {"Message", "msg4", 29, ""},
    {"Message", "msg5", 29, ""},
    {"Message", "msg6", 29, ""},
    {"Tip", "tip1", 255, ""},
    {"Tip", "tip2", 255, ""},
    {"Tip", "tip3", 255, ""},
    {"Tip", "tip4", 255, ""},
    {"Menu", "M1", 49, "Connect"},
    {"Menu", "M2", 49, "Disconnect"},
    {"Menu", "M3", 49, "Exit"},
    {"Menu", "M4", 49, "About"},
    {"Menu", "M5", 49, "Language"},
    {"Menu", "M6", 49, "Start with Windows"},
    {"Menu", "M7", 49, "Settings..."},
    {"Menu", "M8", 49, "Option"},
    {"Menu", "M9", 49, "Receiver"},
    {"Menu", "M10", 49, "Any receiver (first found)"},
};

namespace {
char g_texts[TEXT_COUNT][TEXT_BUFFER];
}

const char* Text(TextId id)
{
    // Points into the live buffer: a later SetText or ClearTexts changes what the caller sees.
    return g_texts[id];
}

void SetText(TextId id, const char* text)
{
    // Limit 29 keeps 29 characters plus the terminator. A null text is stored as empty.
    std::snprintf(g_texts[id], kTextDefs[id].limit + 1, "%s", text ? text : "");
}

void ClearTexts()
{
    for (auto& t : g_texts)
        t[0] = '\0';
}
