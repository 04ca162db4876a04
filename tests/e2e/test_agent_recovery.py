"""The tray agent recovers by itself: the server drops the control channel,
unplugs and plugs the device, restarts, goes away and comes back, or the
PC's link goes down and up while the device is connected. One lab and one agent run serve every case; each
case starts from Connected."""
import subprocess

import pytest

import winedesk
from agentlab import ARMED, DEV, DEV_HWID, DEV_USB, STORAGE_DEVICES, Agent, need_agent
from conftest import sim_config


@pytest.fixture(scope="module")
def connected(make_module_lab):
    need_agent()
    lab = make_module_lab(servers=[sim_config(devices=STORAGE_DEVICES)], desktops=1)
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
    agent.check_device_works()


def test_server_closes_the_control_channel(connected, agent):
    sim, _ = connected
    mark = agent.mark()
    sim.command("close")
    back_again(sim, agent, mark)


def test_device_unplugged_and_plugged_again_on_the_server(connected, agent):
    # Unplugging ends the tunnel and the hold; plugged again, it is free.
    sim, _ = connected
    mark = agent.mark()
    sim.command("unplug %s" % DEV)
    agent.desk.wait(lambda: sim.device_line(DEV).split()[4] == "unpluged" and DEV_USB not in agent.hub_devices(),
                    30, "the device gone from the server's list and the hub")
    sim.command("plug %s" % DEV)
    back_again(sim, agent, mark)


def test_server_restarts(connected, agent):
    sim, _ = connected
    mark = agent.mark()
    sim.restart()
    back_again(sim, agent, mark)


def lost_and_back(sim, agent, lose, restore):
    """Once the server is out of reach: No device found, a scan every 5 s;
    once it is back: connected again by itself."""
    mark = agent.mark()
    lose()
    try:
        agent.wait_display("t2", 60)
        assert "==== OnKOLUNotify ==== 0\n" in agent.traces()[mark:]
        agent.scans_every_5_s(mark)
    finally:
        mark = agent.mark()
        restore()
    back_again(sim, agent, mark, timeout=90)


def test_server_gone_scans_every_5_s_until_it_returns(connected, agent):
    sim, _ = connected
    lost_and_back(sim, agent, sim.stop, sim.restart)


def test_pc_link_down_and_up(connected, agent):
    sim, _ = connected
    ns = agent.host.ns

    def up():
        subprocess.run(["ip", "-n", ns, "link", "set", "eth0", "up"], check=True)
        subprocess.run(["ip", "-n", ns, "route", "replace", "default", "dev", "eth0"], check=True)
    lost_and_back(sim, agent, lambda: subprocess.run(["ip", "-n", ns, "link", "set", "eth0", "down"], check=True), up)
