#!/usr/bin/env python3
"""Generates the built-in process-data definition files of dpx_ztr.

Writes, per known baseline (4.87, 4.92, 4.93, 5.1), "<version>_frames.yml" and
"<version>_descriptions.yml" into the output directory (by default
pkg/ethpd/definitions/resources). The output depends only on this script: the
pseudo-random choices come from fixed seeds, so a rerun gives the same bytes.

Usage: tools/ethpd_gen/ethpd_gen.py [--out DIR] [--stats]
"""

import argparse
import copy
import os
import random
import sys

# ---------------------------------------------------------------------------
# Vocabulary

CARS = ["A1", "B", "C1", "C2", "A2"]

GROUPS = {
    "BCU": "Brake System",
    "APS": "Low Voltage System",
    "BATT": "Low Voltage System",
    "DCU": "Door System",
    "HVAC": "HVAC",
    "TCU": "Traction System",
    "PANTO": "Traction System",
    "ERTMS": "ERTMS",
    "CCTV": "CCTV",
    "PLC": "Train Control",
    "PIS": "Passenger Information",
    "FDS": "Fire Detection",
    "COMP": "Air Supply",
    "NET": "Train Network",
    "GW": "Train Network",
    "ODR": "Data Recorder",
}

SYSTEM_TEXT = {
    "BCU": "Brake control unit",
    "APS": "Auxiliary power supply",
    "BATT": "Battery charger",
    "DCU": "Door control unit",
    "HVAC": "HVAC unit",
    "TCU": "Traction control unit",
    "PANTO": "Pantograph",
    "ERTMS": "ERTMS on-board unit",
    "CCTV": "CCTV system",
    "PLC": "Train control PLC",
    "PIS": "Passenger information system",
    "FDS": "Fire detection system",
    "COMP": "Main air compressor",
    "NET": "Ethernet switch",
    "GW": "Train network gateway",
    "ODR": "On-board data recorder",
}

# Analogue signals: (abbreviation, text, unit, min, max, preferred types)
ANALOGUE = {
    "BCU": [("BCP", "brake cylinder pressure", "bar", 0, 10, "U16"),
            ("MRP", "main reservoir pressure", "bar", 0, 12, "U16"),
            ("SPEED", "axle speed", "km/h", 0, 250, "U16"),
            ("LOAD", "load weighing pressure", "bar", 0, 10, "U16"),
            ("EDFORCE", "electrodynamic brake force", "kN", -200, 200, "I16"),
            ("DECEL", "measured deceleration", "m/s2", -5.0, 5.0, "R32"),
            ("WSP_ACT", "wheel slide protection activations", "", 0, 65535, "U16"),
            ("TEMP_DISC", "brake disc temperature", "degC", -40, 600, "I16")],
    "APS": [("AC_OUT_P", "AC output, power.", "kW", 0, 500, "R32"),
            ("AC_OUT_U", "AC output, voltage.", "V", 0, 500, "U16"),
            ("AC_OUT_I", "AC output, current.", "A", 0, 1000, "U16"),
            ("DC_LINK_U", "DC link voltage", "V", 0, 1000, "U16"),
            ("HEATSINK_T", "heat sink temperature", "degC", -40, 150, "I16"),
            ("DC_OUT_P", "DC output, power.", "kW", 0, 100, "R32"),
            ("RUN_HOURS", "operating hours", "h", 0, 4294967295, "U32")],
    "BATT": [("U", "battery voltage", "V", 0, 150, "U16"),
             ("I", "battery current", "A", -500, 500, "I16"),
             ("T", "battery temperature", "degC", -40, 90, "I8"),
             ("SOC", "state of charge", "%", 0, 100, "U8")],
    "DCU": [("CYCLES", "door cycles", "", 0, 4294967295, "U32"),
            ("OPEN_TIME", "last opening time", "ms", 0, 65535, "U16"),
            ("CLOSE_TIME", "last closing time", "ms", 0, 65535, "U16"),
            ("MOTOR_I", "door motor current", "A", 0, 20, "U8"),
            ("OBSTACLES", "obstacle detections", "", 0, 65535, "U16")],
    "HVAC": [("T_SALOON", "saloon temperature", "degC", -40, 80, "I16"),
             ("T_OUTSIDE", "outside temperature", "degC", -40, 80, "I16"),
             ("T_SETPOINT", "temperature set point", "degC", 10, 30, "I8"),
             ("CO2", "CO2 concentration", "ppm", 0, 5000, "U16"),
             ("FRESH_AIR", "fresh air damper position", "%", 0, 100, "U8"),
             ("COMP_P", "refrigerant compressor power", "kW", 0, 60, "R32"),
             ("HUMIDITY", "relative humidity", "%", 0, 100, "U8")],
    "TCU": [("TE", "tractive effort", "kN", -300, 300, "I16"),
            ("LINE_U", "line voltage", "V", 0, 4000, "U16"),
            ("LINE_I", "line current", "A", -2000, 2000, "I16"),
            ("MOTOR_T", "traction motor temperature", "degC", -40, 250, "I16"),
            ("ENERGY_CONS", "consumed energy", "kWh", 0, 4294967295, "U32"),
            ("ENERGY_REGEN", "regenerated energy", "kWh", 0, 4294967295, "U32"),
            ("POWER", "traction power", "kW", -3000, 3000, "R32"),
            ("FREQ", "inverter output frequency", "Hz", 0, 300, "R32")],
    "PANTO": [("CONTACT_F", "contact force", "N", 0, 300, "U16"),
              ("UP_TIME", "raising time", "ms", 0, 65535, "U16"),
              ("VCB_OPS", "circuit breaker operations", "", 0, 4294967295, "U32")],
    "ERTMS": [("V_TRAIN", "train speed", "km/h", 0, 600, "U16"),
              ("D_TARGET", "distance to target", "m", 0, 32767, "I32"),
              ("NID_LRBG", "last relevant balise group", "", 0, 16777215, "U32"),
              ("LEVEL", "ERTMS level", "", 0, 255, "U8"),
              ("V_PERMITTED", "permitted speed", "km/h", 0, 600, "U16"),
              ("T_CLOCK", "on-board clock", "", 0, 281474976710655, "T48")],
    "CCTV": [("REC_FREE", "free recording space", "GB", 0, 4000, "U16"),
             ("TEMP", "recorder temperature", "degC", -40, 100, "I8"),
             ("CAM_FPS", "camera frame rate", "fps", 0, 60, "U8")],
    "PLC": [("LIFE", "life counter", "", 0, 65535, "U16"),
            ("CYCLE_T", "cycle time", "ms", 0, 255, "U8"),
            ("TRAIN_SPEED", "train speed", "km/h", 0, 250, "U16"),
            ("ODOMETER", "odometer", "km", 0, 4294967295, "U32"),
            ("CAB_T", "cab temperature", "degC", -40, 80, "I16"),
            ("TIME", "train time", "", 0, 281474976710655, "T48"),
            ("ROUTE_NR", "route number", "", 0, 65535, "U16")],
    "PIS": [("SPEAKER_VOL", "speaker volume", "%", 0, 100, "U8"),
            ("DISPLAY_T", "display temperature", "degC", -40, 90, "I8"),
            ("STOP_NR", "next stop number", "", 0, 255, "U8")],
    "FDS": [("SMOKE_LVL", "smoke level", "%", 0, 100, "U8"),
            ("T_MAX", "highest detector temperature", "degC", -40, 150, "I16")],
    "COMP": [("P_OUT", "outlet pressure", "bar", 0, 12, "U16"),
             ("RUN_TIME", "running time", "h", 0, 4294967295, "U32"),
             ("OIL_T", "oil temperature", "degC", -40, 150, "I16"),
             ("DUTY", "duty cycle", "%", 0, 100, "U8")],
    "NET": [("RX_ERR", "receive errors", "", 0, 4294967295, "U32"),
            ("TX_PKT", "transmitted packets", "", 0, 4294967295, "U32"),
            ("CPU_LOAD", "processor load", "%", 0, 100, "U8"),
            ("UPTIME", "uptime", "s", 0, 4294967295, "U32")],
    "GW": [("MVB_ERR", "MVB errors", "", 0, 65535, "U16"),
           ("CYCLE", "gateway cycle counter", "", 0, 4294967295, "U32"),
           ("LOAD", "bus load", "%", 0, 100, "U8")],
    "ODR": [("FREE", "free memory", "MB", 0, 65535, "U16"),
            ("RECORDS", "stored records", "", 0, 4294967295, "U32"),
            ("T_BOARD", "board temperature", "degC", -40, 100, "I8")],
}

BIT_WORDS = ["Fault", "Warning", "Active", "Ready", "Isolated", "Ok", "Closed", "Open",
             "Locked", "Enabled", "Requested", "Released", "Applied", "Available", "Overtemp",
             "Overcurrent", "CommLost", "Maintenance", "Reset", "Standby", "Running", "Manual",
             "Auto", "Bypassed", "Healthy", "Degraded", "Blocked", "Test", "Emergency",
             "Limited", "Heating", "Cooling"]

ENUM_WORDS = [["off", "starting", "running", "stopping", "fault"],
              ["unknown", "closed", "opening", "open", "closing", "obstructed", "isolated"],
              ["none", "low", "medium", "high"],
              ["idle", "traction", "coasting", "braking", "emergency braking"],
              ["not available", "available", "degraded", "lost"],
              ["mode 0", "mode 1", "mode 2", "mode 3", "mode 4", "mode 5"]]

TRAIN_MODES = ["OPERATED", "STANDBY", "READY", "DOZE", "CLEAN", "ON_TRANSPORT", "WASHING",
               "COUPLING", "TOWING", "SHUTDOWN", "WORKSHOP"]

TYPE_NAMES = {"U8": "UNSIGNED8", "U16": "UNSIGNED16", "U32": "UNSIGNED32", "I8": "INTEGER8",
              "I16": "INTEGER16", "I32": "INTEGER32", "R32": "REAL32", "T48": "TIMEDATE48"}
WIDTH = {"BOOLEAN1": 1, "ANTIVALENT2": 2, "ENUM4": 4, "UNSIGNED8": 8, "INTEGER8": 8,
         "CHARACTER8": 8, "BITSET8": 8, "UNSIGNED16": 16, "INTEGER16": 16, "BITSET16": 16,
         "UNSIGNED32": 32, "INTEGER32": 32, "REAL32": 32, "BITSET32": 32, "TIMEDATE48": 48,
         "ANTIVALENT8": 8, "BOOLEAN8": 8, "ENUM8": 8}

PERIODS = ["64ms", "128ms", "256ms", "512ms", "1.024s", "4.096s"]


def align(offset, vtype):
    w = WIDTH[vtype]
    if vtype == "BOOLEAN1":
        return offset
    if vtype == "ANTIVALENT2":
        return offset + (offset % 2)
    if vtype == "ENUM4":
        return (offset + 3) // 4 * 4
    return (offset + 7) // 8 * 8 if w >= 8 else offset


# ---------------------------------------------------------------------------
# Model

class Var:
    def __init__(self, name, offset, vtype, items=None):
        self.name = name
        self.offset = offset
        self.vtype = vtype
        self.items = items or []  # list of (name, index) for bitsets
        # description data
        self.text = ""
        self.meta = {}
        self.enum_values = []  # list of (value, text) for ENUM4/ENUM8
        self.item_texts = {}  # item name -> (text, meta)


class Frame:
    def __init__(self, key, name_a, system, car, size, period, number, source="", vars_=None):
        self.key = key  # name without the ETH_A1_/ETH_A2_/ETH_ prefix
        self.grouped = name_a  # True: A1/A2 copies; False: single ETH_ frame
        self.system = system
        self.car = car
        self.size = size
        self.period = period
        self.number = number
        self.source = source
        self.vars = vars_ or []


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.names = set()

    def unique(self, name):
        base = name
        n = 2
        while name in self.names:
            name = "%s_%d" % (base, n)
            n += 1
        self.names.add(name)
        return name

    def describe(self, var, system, car, text, unit=None, lo=None, hi=None):
        var.text = text
        var.meta = {"group": GROUPS[system]}
        if car:
            var.meta["location"] = car
        if unit:
            var.meta["unit"] = unit
        if lo is not None:
            var.meta["min_value"] = lo
            var.meta["max_value"] = hi

    def make_bitset(self, prefix, system, car, vtype, offset, count=None, words=None):
        bits = WIDTH[vtype]
        rng = self.rng
        if words is None:
            if count is None:
                count = rng.randint(max(2, bits // 4), bits * 3 // 4)
            idx = sorted(rng.sample(range(bits), count))
            pool = rng.sample(BIT_WORDS, len(BIT_WORDS))
            words = [(pool[i % len(pool)] + ("" if i < len(pool) else str(i)), j)
                     for i, j in enumerate(idx)]
        name = self.unique(prefix)
        items = [(name + "_" + w, j) for w, j in words]
        v = Var(name, offset, vtype, items)
        where = ("car " + car + " ") if car else ""
        self.describe(v, system, car, "%s %sstatus word." % (SYSTEM_TEXT[system], where))
        for iname, j in items:
            word = iname[len(name) + 1:]
            meta = {"group": GROUPS[system]}
            if car:
                meta["location"] = car
            v.item_texts[iname] = ("%s: %s (bit %d)." % (SYSTEM_TEXT[system], word, j), meta)
        return v

    def make_enum(self, name, system, car, offset, vtype="ENUM4"):
        v = Var(self.unique(name), offset, vtype)
        words = self.rng.choice(ENUM_WORDS)
        values = list(range(len(words)))
        if self.rng.random() < 0.3 and len(values) > 2:
            values.remove(self.rng.choice(values[1:]))
            values.append(15)
            words = words + ["invalid"]
        v.enum_values = [(val, words[min(i, len(words) - 1)]) for i, val in enumerate(values)]
        self.describe(v, system, car, "%s state." % SYSTEM_TEXT[system])
        return v

    def fill(self, frame, start, end, target, prefix, reserved=()):
        """Places about `target` variables in bits [start, end) of the frame."""
        rng = self.rng
        system, car = frame.system, frame.car
        signals = ANALOGUE[system]
        cursor = start
        placed = 0
        weights = [("BOOLEAN1", 14), ("ANTIVALENT2", 6), ("ENUM4", 7), ("ANALOGUE", 38),
                   ("BITSET8", 8), ("BITSET16", 5), ("BITSET32", 2), ("CHARACTER8", 1)]
        total = sum(w for _, w in weights)
        while placed < target:
            r = rng.uniform(0, total)
            kind = weights[-1][0]
            for k, w in weights:
                if r < w:
                    kind = k
                    break
                r -= w
            if kind == "ANALOGUE":
                abbr, text, unit, lo, hi, t = rng.choice(signals)
                vtype = TYPE_NAMES[t]
            else:
                vtype = kind
            off = align(cursor, vtype)
            w = WIDTH[vtype]
            if off + w > end:
                # Fill the remainder with single bits, then stop.
                if off >= end and cursor >= end:
                    break
                vtype, off, w = "BOOLEAN1", cursor, 1
                kind = "BOOLEAN1"
            if any(not (off + w <= a or off >= b) for a, b in reserved):
                cursor = max(b for a, b in reserved if not (off + w <= a or off >= b))
                continue
            if kind == "ANALOGUE":
                v = Var(self.unique("%s_%s" % (prefix, abbr)), off, vtype)
                self.describe(v, system, car, "%s%s, %s" % (
                    SYSTEM_TEXT[system], (" " + car) if car else "", text), unit, lo, hi)
            elif vtype == "BOOLEAN1":
                v = Var(self.unique("%s_%s" % (prefix, rng.choice(BIT_WORDS).upper())), off, vtype)
                self.describe(v, system, car, "%s%s, %s indication." % (
                    SYSTEM_TEXT[system], (" " + car) if car else "", v.name.split("_")[-1].lower()))
            elif vtype == "ANTIVALENT2":
                v = Var(self.unique("%s_%s_AV" % (prefix, rng.choice(BIT_WORDS).upper())), off,
                        vtype)
                self.describe(v, system, car, "%s, antivalent supervision (1 = off, 2 = on)." %
                              SYSTEM_TEXT[system])
            elif vtype == "ENUM4":
                v = self.make_enum("%s_%s_State" % (prefix, rng.choice(BIT_WORDS)), system, car,
                                   off)
            elif vtype.startswith("BITSET"):
                v = self.make_bitset("%s_%s" % (prefix, rng.choice(["STS", "DIAG", "FLT", "CMD"])),
                                     system, car, vtype, off)
            else:  # CHARACTER8
                v = Var(self.unique("%s_ID_CHAR" % prefix), off, vtype)
                self.describe(v, system, car, "%s identification character." % SYSTEM_TEXT[system])
            # About one variable in five has no description.
            if rng.random() < 0.18:
                v.text, v.meta = "", {}
            frame.vars.append(v)
            placed += 1
            cursor = off + w
            if rng.random() < 0.25:
                cursor += rng.choice([1, 2, 3, 8, 16])
            if cursor >= end:
                break
        frame.vars.sort(key=lambda x: x.offset)


# ---------------------------------------------------------------------------
# The frames of the 4.87 baseline; later baselines are derived from it.

A_FRAMES = [
    # key, system, car, size, period
    ("PLC_CAB_STS_M", "PLC", "A1", 1024, "128ms"),
    ("PLC_TRAIN_STS_M", "PLC", "", 1024, "128ms"),
    ("BCU_B_INFO_M", "BCU", "B", 1024, "256ms"),
    ("BCU_C1_INFO_M", "BCU", "C1", 1024, "256ms"),
    ("BCU_C2_INFO_M", "BCU", "C2", 1024, "256ms"),
    ("BCU_A2_INFO_M", "BCU", "A2", 1024, "256ms"),
    ("APS_A1_STS_M", "APS", "A1", 1024, "512ms"),
    ("APS_A2_STS_M", "APS", "A2", 1024, "512ms"),
    ("APS_B_STS_M", "APS", "B", 512, "512ms"),
    ("PLC_OBITP_STS_M", "PLC", "", 1024, "1.024s"),
    ("BATT_A1_STS_M", "BATT", "A1", 256, "1.024s"),
    ("BATT_A2_STS_M", "BATT", "A2", 256, "1.024s"),
    ("DCU_A1_STS_M", "DCU", "A1", 1024, "128ms"),
    ("DCU_B_STS_M", "DCU", "B", 1024, "128ms"),
    ("DCU_C1_STS_M", "DCU", "C1", 1024, "128ms"),
    ("BCU_A1_INFO_M", "BCU", "A1", 1024, "256ms"),
    ("DCU_C2_STS_M", "DCU", "C2", 1024, "128ms"),
    ("DCU_A2_STS_M", "DCU", "A2", 1024, "128ms"),
    ("HVAC_A1_STS_M", "HVAC", "A1", 1024, "1.024s"),
    ("HVAC_B_STS_M", "HVAC", "B", 1024, "1.024s"),
    ("HVAC_C1_STS_M", "HVAC", "C1", 1024, "1.024s"),
    ("HVAC_C2_STS_M", "HVAC", "C2", 1024, "1.024s"),
    ("HVAC_A2_STS_M", "HVAC", "A2", 1024, "1.024s"),
    ("TCU_A1_STS_M", "TCU", "A1", 1024, "64ms"),
    ("TCU_A2_STS_M", "TCU", "A2", 1024, "64ms"),
    ("TCU_A1_DIAG_M", "TCU", "A1", 1024, "512ms"),
    ("TCU_A2_DIAG_M", "TCU", "A2", 1024, "512ms"),
    ("PANTO_B_STS_M", "PANTO", "B", 512, "128ms"),
    ("ERTMS_INFO_M", "ERTMS", "", 1024, "256ms"),
    ("ERTMS_AUTO_DIAG_M", "ERTMS", "", 1024, "1.024s"),
    ("ERTMS_ODO_M", "ERTMS", "", 512, "64ms"),
    ("CCTV_DCO_STS_M", "CCTV", "", 1024, "1.024s"),
    ("PLC_CCTV_DCO_STS_M", "PLC", "", 256, "512ms"),
    ("CCTV_REC_STS_M", "CCTV", "", 512, "4.096s"),
    ("PLC_APS_STS_M", "PLC", "", 128, "256ms"),
    ("PLC_DOOR_STS_M", "PLC", "", 1024, "128ms"),
    ("PLC_HVAC_STS_M", "PLC", "", 512, "1.024s"),
    ("PLC_TRAC_STS_M", "PLC", "", 1024, "64ms"),
    ("PLC_BRAKE_STS_M", "PLC", "", 1024, "64ms"),
    ("PLC_LIGHT_STS_M", "PLC", "", 256, "512ms"),
    ("PIS_A1_STS_M", "PIS", "A1", 1024, "1.024s"),
    ("PIS_A2_STS_M", "PIS", "A2", 1024, "1.024s"),
    ("FDS_A1_STS_M", "FDS", "A1", 512, "512ms"),
    ("FDS_A2_STS_M", "FDS", "A2", 512, "512ms"),
    ("COMP_B_STS_M", "COMP", "B", 512, "1.024s"),
    ("PLC_SW_VERSION_M", "PLC", "", 1024, "4.096s"),
    ("BCU_SW_VERSION_M", "BCU", "", 1024, "4.096s"),
    ("TCU_SW_VERSION_M", "TCU", "", 1024, "4.096s"),
    ("APS_SW_VERSION_M", "APS", "", 512, "4.096s"),
    ("PLC_ENERGY_STS_M", "PLC", "", 128, "1.024s"),
]
assert len(A_FRAMES) == 50
# Numbers that on-board systems and tests know: A1 frame N is at 239.34.0.N.
assert [f[0] for f in A_FRAMES].index("PLC_OBITP_STS_M") + 1 == 10
assert [f[0] for f in A_FRAMES].index("BCU_A1_INFO_M") + 1 == 16

OTHER_FRAMES = [
    ("NET_SW1_DIAG_M", "NET", "A1", 1024, "4.096s"),
    ("NET_SW2_DIAG_M", "NET", "B", 1024, "4.096s"),
    ("NET_SW3_DIAG_M", "NET", "C1", 1024, "4.096s"),
    ("NET_SW4_DIAG_M", "NET", "C2", 1024, "4.096s"),
    ("NET_SW5_DIAG_M", "NET", "A2", 1024, "4.096s"),
    ("GW_MVB_STS_M", "GW", "", 1024, "512ms"),
    ("GW_WTB_STS_M", "GW", "", 1024, "512ms"),
    ("ODR_STS_M", "ODR", "", 512, "1.024s"),
    ("PIS_SRV_STS_M", "PIS", "", 1024, "1.024s"),
    ("FDS_CTRL_STS_M", "FDS", "", 512, "1.024s"),
    ("COMP_CTRL_STS_M", "COMP", "", 512, "1.024s"),
    ("ERTMS_JRU_STS_M", "ERTMS", "", 256, "1.024s"),
]
assert len(OTHER_FRAMES) == 12


def variable_prefix(key, system, car):
    # BCU_A1_INFO_M -> BCU_A1; PLC_DOOR_STS_M -> PLC_DOOR; NET_SW1_DIAG_M -> NET_SW1
    parts = key.split("_")
    return "_".join(parts[:2]) if car or len(parts) > 3 else parts[0]


def build_frame(gen, key, system, car, size, period, number, grouped, target):
    f = Frame(key, grouped, system, car, size, period, number)
    prefix = variable_prefix(key, system, car)
    # Variables of the CCTV door-camera frames are named after the car they
    # belong to and keep their car part in decoded names.
    if key == "CCTV_DCO_STS_M":
        for i, c in enumerate(["A1", "A2"]):
            for j, word in enumerate(["CAM1_OK", "CAM2_OK", "CAM3_OK", "CAM4_OK"]):
                v = Var(gen.unique("ETH_%s_CCTV_DCO_%s" % (c, word)), i * 8 + j, "BOOLEAN1")
                gen.describe(v, "CCTV", c, "Door camera %d of car %s working." % (j + 1, c))
                f.vars.append(v)
        gen.fill(f, 16, size, target - 8, prefix)
    elif key == "PLC_CCTV_DCO_STS_M":
        for i, c in enumerate(["A1", "A2"]):
            v = gen.make_bitset("ETH_%s_PLC_CCTV_DCO_STS" % c, "CCTV", c, "BITSET8", i * 8,
                                words=[("DoorOpen", 0), ("CamSelect", 1), ("MonitorOn", 2),
                                       ("Fault", 7)])
            f.vars.append(v)
        gen.fill(f, 16, size, target - 2, prefix)
    elif key == "BCU_A1_INFO_M":
        v = Var(gen.unique("BCU_A1_LIFEWORD"), 0, "UNSIGNED8")
        gen.describe(v, "BCU", "A1", "Brake control unit A1, life word.", None, 0, 255)
        f.vars.append(v)
        v = gen.make_bitset("BCU_A1_STS", "BCU", "A1", "BITSET8", 8,
                            words=[("EDCutOrder", 0), ("LowAdhDem", 1), ("ERTMS_SB", 3),
                                   ("IsMaster", 5), ("AB_CabNotEnabled", 7)])
        f.vars.append(v)
        gen.fill(f, 16, size, target - 2, prefix)
    elif key == "PLC_OBITP_STS_M":
        gen.fill(f, 0, 704, target - 6, prefix)
        for i, (n, t) in enumerate([("BL_MAJOR", "major"), ("BL_MINOR", "minor")]):
            v = Var(gen.unique("PLC_OBITP_" + n), 704 + 8 * i, "UNSIGNED8")
            gen.describe(v, "PLC", "", "Software baseline, %s number." % t, None, 0, 255)
            f.vars.append(v)
        for i in range(4):
            v = Var(gen.unique("PLC_OBITP_BL_BUILD_%d" % (i + 1)), 720 + 8 * i, "CHARACTER8")
            gen.describe(v, "PLC", "", "Software baseline, build tag character %d." % (i + 1))
            f.vars.append(v)
        gen.fill(f, 752, size, 4, prefix)
    elif key == "ERTMS_INFO_M":
        gen.fill(f, 0, 384, target // 2 - 8, prefix)
        for i in range(16):
            v = Var(gen.unique("ERTMS_DRIVER_ID_%02d" % (i + 1)), 384 + 8 * i, "CHARACTER8")
            gen.describe(v, "ERTMS", "", "Driver identifier, character %d." % (i + 1))
            f.vars.append(v)
        gen.fill(f, 512, size, target // 2 - 8, prefix)
    elif key == "ERTMS_AUTO_DIAG_M":
        v = gen.make_enum("ERTMS_AUTO_Encoder_1_Diag", "ERTMS", "", 0)
        v.enum_values = [(0, "no attempt"), (1, "1 attempt"), (2, "2 attempts"),
                         (3, "3 attempts"), (15, "encoder failed")]
        gen.describe(v, "ERTMS", "", "Automatic encoder 1 diagnosis.")
        f.vars.append(v)
        v = gen.make_enum("ERTMS_AUTO_Encoder_2_Diag", "ERTMS", "", 4)
        v.enum_values = [(0, "no attempt"), (1, "1 attempt"), (2, "2 attempts"),
                         (3, "3 attempts"), (15, "encoder failed")]
        gen.describe(v, "ERTMS", "", "Automatic encoder 2 diagnosis.")
        f.vars.append(v)
        gen.fill(f, 8, size, target - 2, prefix)
    elif key == "PLC_APS_STS_M":
        gen.fill(f, 0, 96, target - 3, prefix)
        v = gen.make_bitset("PLC_APS_TRAIN_MODE", "PLC", "", "BITSET16", 96,
                            words=[(m, i) for i, m in enumerate(TRAIN_MODES)])
        gen.describe(v, "PLC", "", "Train mode word.")
        for iname in list(v.item_texts):
            v.item_texts[iname] = ("Train mode %s." % iname[len(v.name) + 1:],
                                   {"group": "Train Control"})
        f.vars.append(v)
        gen.fill(f, 112, size, 2, prefix)
    elif key == "APS_A1_STS_M":
        v = Var(gen.unique("APS_A1_AC_OUT_P"), 0, "REAL32")
        gen.describe(v, "APS", "A1", "AC output, power.", "kW", 0, 500)
        f.vars.append(v)
        gen.fill(f, 32, size, target - 1, prefix)
    elif key == "GW_MVB_STS_M":
        # Types that the decoder does not read occur in the gateway's mirror
        # of the MVB ports.
        for i, t in enumerate(["ANTIVALENT8", "BOOLEAN8", "ENUM8"]):
            v = Var(gen.unique("GW_MVB_PORT_%d_%s" % (i + 1, t)), 8 * i, t)
            gen.describe(v, "GW", "", "MVB port %d mirror (%s)." % (i + 1, t.lower()))
            f.vars.append(v)
        gen.fill(f, 24, size, target - 3, prefix)
    else:
        gen.fill(f, 0, size, target, prefix)
    f.vars.sort(key=lambda x: x.offset)
    return f


def targets(frames, total):
    weights = [s for _, _, _, s, _ in frames]
    ws = sum(weights)
    out = [max(4, round(total * w / ws)) for w in weights]
    return out


def baseline_487(gen):
    a = []
    tg = targets(A_FRAMES, 2331)
    for i, (key, system, car, size, period) in enumerate(A_FRAMES):
        a.append(build_frame(gen, key, system, car, size, period, i + 1, True, tg[i]))
    o = []
    tg = targets(OTHER_FRAMES, 404)
    for i, (key, system, car, size, period) in enumerate(OTHER_FRAMES):
        f = build_frame(gen, key, system, car, size, period, 121 + i, False, tg[i])
        f.source = "TCMS_GW"
        o.append(f)
    return a, o


def free_space(frame, width):
    """An aligned offset where `width` bits fit between the frame's variables."""
    used = sorted((v.offset, v.offset + WIDTH[v.vtype]) for v in frame.vars)
    cursor = 0
    for a, b in used + [(frame.size, frame.size)]:
        off = (cursor + 7) // 8 * 8
        if off + width <= a:
            return off
        cursor = max(cursor, b)
    return None


def add_variables(gen, frames, count, tag):
    """Adds up to `count` analogue variables in free space of the frames."""
    added = 0
    for f in frames:
        if added >= count:
            break
        if f.key in ("PLC_OBITP_STS_M", "ERTMS_INFO_M", "PLC_APS_STS_M", "BCU_A1_INFO_M"):
            continue
        abbr, text, unit, lo, hi, t = gen.rng.choice(ANALOGUE[f.system])
        vtype = TYPE_NAMES[t]
        off = free_space(f, WIDTH[vtype])
        if off is None:
            continue
        prefix = variable_prefix(f.key, f.system, f.car)
        v = Var(gen.unique("%s_%s_%s" % (prefix, abbr, tag)), off, vtype)
        gen.describe(v, f.system, f.car, "%s, %s (%s)." % (SYSTEM_TEXT[f.system], text, tag),
                     unit, lo, hi)
        f.vars.append(v)
        f.vars.sort(key=lambda x: x.offset)
        added += 1
    return added


def derive(gen, a, o, new_frames, added, removed, tag):
    a = copy.deepcopy(a)
    o = copy.deepcopy(o)
    number = max(f.number for f in a) + 1
    for key, system, car, size, period, target in new_frames:
        a.append(build_frame(gen, key, system, car, size, period, number, True, target))
        number += 1
    order = list(a) + list(o)
    gen.rng.shuffle(order)
    add_variables(gen, order, added, tag)
    # Retired signals: drop plain analogue variables from some frames.
    dropped = 0
    for f in order:
        if dropped >= removed:
            break
        for v in f.vars:
            if v.vtype in ("UNSIGNED16", "INTEGER16") and not v.name.startswith(
                    ("PLC_OBITP", "ERTMS_DRIVER", "BCU_A1_LIFE", "APS_A1_AC")):
                f.vars.remove(v)
                dropped += 1
                break
    return a, o


# ---------------------------------------------------------------------------
# YAML output (block style, four-space indentation)

def scalar(s):
    if isinstance(s, bool):
        return "true" if s else "false"
    if isinstance(s, (int, float)):
        return repr(s)
    special = set(":#'\"{}[],&*!|>%@`\\")
    if (s == "" or any(c in special for c in s) or s[0] in " -?" or s[-1] == " "
            or s.lower() in ("true", "false", "yes", "no", "on", "off", "null", "~", "y", "n")
            or looks_numeric(s)):
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return s


def looks_numeric(s):
    try:
        float(s)
        return True
    except ValueError:
        return False


def frame_name(f, side):
    if not f.grouped:
        return "ETH_" + f.key
    return "ETH_%s_%s" % (side, f.key)


def frames_yaml(a, o):
    out = ["frames:\n"]
    entries = []
    for side in ("A1", "A2"):
        for f in a:
            number = f.number if side == "A1" else f.number + 60
            entries.append((frame_name(f, side), "239.34.0.%d:%d" % (number, 12000 + number),
                            "HMI_CAB1" if side == "A1" else "HMI_CAB2", f))
    for f in o:
        entries.append((frame_name(f, ""), "239.34.0.%d:%d" % (f.number, 12000 + f.number),
                        f.source, f))
    for name, address, source, f in entries:
        out.append("    - name: %s\n" % scalar(name))
        out.append("      address: %s\n" % scalar(address))
        out.append("      source: %s\n" % scalar(source))
        out.append("      period: %s\n" % scalar(f.period))
        out.append("      size: %d\n" % f.size)
        out.append("      variables:\n")
        for v in f.vars:
            out.append("        - name: %s\n" % scalar(v.name))
            out.append("          offset: %d\n" % v.offset)
            out.append("          type: %s\n" % v.vtype)
            if v.items:
                out.append("          items:\n")
                for iname, idx in v.items:
                    out.append("            - name: %s\n" % scalar(iname))
                    out.append("              index: %d\n" % idx)
    return "".join(out), len(entries)


def meta_yaml(meta, indent):
    lines = [" " * indent + "metadata:\n"]
    for k in ("group", "location", "unit", "min_value", "max_value"):
        if k in meta:
            lines.append(" " * (indent + 4) + "%s: %s\n" % (k, scalar(meta[k])))
    return "".join(lines)


def descriptions_yaml(a, o):
    seen = set()
    variables = []
    for f in list(a) + list(o):
        for v in f.vars:
            if v.name not in seen:
                seen.add(v.name)
                variables.append(v)
    items = []
    var_desc = []
    for v in variables:
        if v.vtype.startswith("BITSET"):
            for iname, _ in v.items:
                if iname in v.item_texts:
                    text, meta = v.item_texts[iname]
                    items.append("    - name: %s\n      description: %s\n%s" % (
                        scalar(iname), scalar(text), meta_yaml(meta, 6)))
        if v.enum_values:
            for val, text in v.enum_values:
                items.append("    - name: %s\n      index: %d\n      description: %s\n" % (
                    scalar(v.name), val, scalar(text)))
        if v.text:
            var_desc.append("    - name: %s\n      description: %s\n%s" % (
                scalar(v.name), scalar(v.text), meta_yaml(v.meta, 6)))
    text = "items:\n" + "".join(items) + "variables:\n" + "".join(var_desc)
    return text, len(items), len(var_desc), len(variables)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--out", default=os.path.join(here, "..", "..", "pkg", "ethpd", "definitions",
                                                 "resources"))
    p.add_argument("--stats", action="store_true", help="print the counts of every file")
    args = p.parse_args()

    gen = Generator(487)
    a487, o487 = baseline_487(gen)
    a492, o492 = derive(gen, a487, o487, [("PLC_WIFI_STS_M", "PLC", "", 256, "4.096s", 12)], 14,
                        3, "V2")
    a51, o51 = derive(gen, a492, o492,
                      [("BCU_A1_WSP_DIAG_M", "BCU", "A1", 512, "512ms", 20)],
                      40, 12, "V3")
    baselines = [("4.87", a487, o487), ("4.92", a492, o492), ("4.93", a492, o492),
                 ("5.1", a51, o51)]
    os.makedirs(args.out, exist_ok=True)
    for version, a, o in baselines:
        frames, nframes = frames_yaml(a, o)
        desc, nitems, nvars, ndistinct = descriptions_yaml(a, o)
        for suffix, text in (("_frames.yml", frames), ("_descriptions.yml", desc)):
            with open(os.path.join(args.out, version + suffix), "w", encoding="utf-8",
                      newline="\n") as fh:
                fh.write(text)
        if args.stats:
            entries = sum(len(f.vars) for f in a) * 2 + sum(len(f.vars) for f in o)
            print("%s: %d frames, %d variable entries (%d distinct), %d bytes; "
                  "%d item and %d variable descriptions, %d bytes" % (
                      version, nframes, entries, ndistinct, len(frames.encode()), nitems, nvars,
                      len(desc.encode())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
