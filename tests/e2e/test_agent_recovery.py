"""The tray agent recovers by itself: the server drops the control channel,
restarts, goes away and comes back, or the PC's link goes down and up while
the device is connected. One lab and one agent run serve every case; each
case starts from Connected."""
import subprocess

import pytest

import winedesk
from agentlab import ARMED, DEV_HWID, SCAN_TICK, Agent, need_agent


@pytest.fixture(scope="module")
def connected(make_module_lab):
    need_agent()
    lab = make_module_lab(desktops=1)
    agent = Agent(lab, lab.pc(1), winedesk.setting_ini([DEV_HWID]), "recovery")
    agent.start()
    agent.find_icon()
    return lab.srv(), agent


@pytest.fixture
def agent(connected):
    sim, agent = connected
    if agent.proc.rc is not None:
        pytest.fail("the agent ended: %s" % agent.proc.transcript()[-3000:])
    agent.wait_device(sim, imported=True, timeout=60)
    agent.wait_display("t5", 20)
    return agent


def back_again(sim, agent, mark, timeout=60):
    """The agent saw the device free again (a Disconnected display arms the
    delayed import; Connected sets the flag that lets it show) and imported
    it by itself."""
    agent.wait_trace(ARMED, timeout, start=mark)
    agent.wait_device(sim, imported=True, timeout=timeout)
    agent.wait_display("t5", 20)


def test_server_closes_the_control_channel(connected, agent):
    sim, _ = connected
    mark = agent.mark()
    sim.command("close")
    back_again(sim, agent, mark)


def test_server_restarts(connected, agent):
    sim, _ = connected
    mark = agent.mark()
    sim.restart()
    back_again(sim, agent, mark)


def test_server_gone_scans_every_5_s_until_it_returns(connected, agent):
    sim, _ = connected
    mark = agent.mark()
    sim.stop()
    agent.wait_display("t2", 60)
    assert "==== OnKOLUNotify ==== 0\n" in agent.traces()[mark:]
    s1 = agent.wait_trace(SCAN_TICK, 15, start=mark)
    s2 = agent.wait_trace(SCAN_TICK, 15, start=s1 + 1)
    times = agent.trace_times()
    assert 3 <= times[s2] - times[s1] <= 8, (times[s1], times[s2])
    mark = agent.mark()
    sim.restart()
    back_again(sim, agent, mark)


def test_pc_link_down_and_up(connected, agent):
    sim, _ = connected
    mark = agent.mark()
    link = ["ip", "-n", agent.host.ns, "link", "set", "eth0"]
    subprocess.run(link + ["down"], check=True)
    try:
        agent.wait_display("t2", 60)
    finally:
        subprocess.run(link + ["up"], check=True)
        subprocess.run(["ip", "-n", agent.host.ns, "route", "replace", "default", "dev", "eth0"], check=True)
    back_again(sim, agent, mark, timeout=90)
