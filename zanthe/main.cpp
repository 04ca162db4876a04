// zanthe.exe: the entry point. Command line and show hint are not used.
#include "zanthe/agent.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    return AgentMain(instance);
}
