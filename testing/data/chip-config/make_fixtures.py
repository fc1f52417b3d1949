#!/usr/bin/env python3
"""Writes the chip configuration fixtures of the config-loader and chip tests (and the fuzz seeds' sources).

The files are checked in; run this only to change them: python3 make_fixtures.py
Matrix contents: "pattern" is byte i = ((i >> 8) ^ i) & 0x3F; the second chip of a file is uniform.
"""

import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))
PIXELS = 65536


def pattern():
    return bytes(((i >> 8) ^ i) & 0x3F for i in range(PIXELS))


def uniform(value, count=PIXELS):
    return bytes([value]) * count


def yaml_matrix(data, indent):
    pad = " " * indent
    rows = [" ".join(str(b) for b in data[r:r + 256]) for r in range(0, len(data), 256)]
    return "|\n" + "".join(pad + row + "\n" for row in rows)


def b64(data):
    return base64.b64encode(data).decode("ascii")


def write(name, text):
    with open(os.path.join(HERE, name), "w", newline="\n") as f:
        f.write(text)


# --- YAML ---------------------------------------------------------------------------------------

TPX1_PARAMS = {"A": "2.5", "B": "-10.25", "W": "0.5", "T": "1e-3", "MinTHL": "100"}
TPX1_DACS = {"FBK": 128, "THLCoarse": 7, "THLFine": 400, "Ikrum": 10, "Disc": 127, "THS": 100, "GND": 80,
             "Preamp": 100, "BuffAnalogA": 127, "BuffAnalogB": 127, "Hist": 0, "Vcas": 130, "BiasLVDS": 128,
             "RefLVDS": 129}

TPX2_PARAMS = {"ThresholdCalibCoeffA": "12.5", "ThresholdCalibCoeffB": "-3.75", "ThresholdCalibCoeffC": "0",
               "ThresholdCalibCoeffT": "0.125", "MinThreshold": "235", "Threshold": 1200,
               "ThresholdCoarseStep": 163}
TPX2_DACS = {"PreampOn": 100, "PreamOff": 20, "LSOn": 30, "LSOff": 40, "CascPreamp": 50, "FBK": 60,
             "THLCoarse": 7, "THLFine": 815, "Ikrum": 15, "DiscPMOS": 70, "DiscNMOS": 80, "Disc": 90, "THS": 95,
             "GND": 110, "TpCoarse": 120, "TpFine": 130, "BiasSLSVS": 140, "VcmSLVS": 150, "BiasRes": 160}


def yaml_chip(chip_id, params, dacs, matrix, extra=""):
    out = f"  - id: {chip_id}\n"
    out += "    params:\n" + "".join(f"      {k}: {v}\n" for k, v in params.items())
    out += "    dacs:\n" + "".join(f"      {k}: {v}\n" for k, v in dacs.items())
    out += extra
    out += "    matrix: " + yaml_matrix(matrix, 6)
    return out


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


def replaced(d, key, value):
    return {k: (value if k == key else v) for k, v in d.items()}


write("tpx1_complete.yml",
      "# Timepix YAML configuration: two chips\n"
      "version: 3\n"
      "chip:\n"
      + yaml_chip("C07-W0123", TPX1_PARAMS, dict(TPX1_DACS, THL=5), pattern(),
                  "    comment: keys outside params and dacs are ignored\n")
      + yaml_chip("E05-W0456", TPX1_PARAMS, replaced(TPX1_DACS, "THLCoarse", 3) | {"THLFine": 100},
                  uniform(0x40)))

write("tpx2_complete.yaml",
      "chip:\n"
      + yaml_chip("C07-W0123", TPX2_PARAMS, TPX2_DACS, pattern())
      + yaml_chip("17", without(TPX2_PARAMS, "Threshold"), TPX2_DACS | {"Threshold": 900}, uniform(0x40)))

SMALL = bytes([0, 1, 255, 64, 16])

write("broken/tpx1_missing_key.yml", "chip:\n" + yaml_chip("C07-W0123", TPX1_PARAMS, without(TPX1_DACS, "Vcas"), SMALL))
write("broken/tpx1_wrong_type.yml", "chip:\n" + yaml_chip("C07-W0123", TPX1_PARAMS, replaced(TPX1_DACS, "FBK", "1.5"), SMALL))
write("broken/tpx1_bad_matrix.yml",
      "chip:\n" + yaml_chip("C07-W0123", TPX1_PARAMS, TPX1_DACS, SMALL).replace("0 1 255", "0 abc 255"))
write("broken/tpx1_duplicate_chip.yml",
      "chip:\n" + yaml_chip("C07-W0123", TPX1_PARAMS, TPX1_DACS, SMALL) * 2)
write("broken/tpx1_no_thlcoarse.yml",
      "chip:\n" + yaml_chip("C07-W0123", TPX1_PARAMS, without(TPX1_DACS, "THLCoarse"), SMALL))
write("broken/yaml_scalar_root.yml", "just a scalar\n")
write("broken/tpx2_missing_key.yaml", "chip:\n" + yaml_chip("C07-W0123", TPX2_PARAMS, without(TPX2_DACS, "BiasRes"), SMALL))
write("broken/tpx2_wrong_type.yaml",
      "chip:\n" + yaml_chip("C07-W0123", replaced(TPX2_PARAMS, "ThresholdCalibCoeffA", "abc"), TPX2_DACS, SMALL))

# --- XML ----------------------------------------------------------------------------------------

TPX2_XML_CHIP = {"Polarity": "true", "SensorType": "Si", "SensorThickness": "300", "SensorPitch": "55"}
TPX2_XML_CHIP |= {k: str(v) for k, v in (TPX2_PARAMS | TPX2_DACS).items()}

TPX3_XML_CHIP = {"Polarity": "false", "SensorType": "CdTe", "SensorThickness": "1000", "SensorPitch": "55",
                 "PreampOn": "128", "PreampOff": "8", "NCas": "128", "Ikrum": "10", "Fbk": "140", "THLFine": "352",
                 "THLCoarse": "1", "DiscS1On": "100", "DiscS1Off": "20", "DiscS2On": "128", "DiscS2Off": "8",
                 "PixelDac": "120", "TpBuffIn": "128", "TpBuffOut": "128", "TpCoarse": "128", "TpFine": "100",
                 "CpPll": "128", "PllVCntrl": "128", "twc": "0", "twd": "1", "Threshold": "512.5",
                 "ThresholdCalibCoeffA": "20.25", "ThresholdCalibCoeffB": "-100", "MinThreshold": "420"}


def xml_chip(name, keys, matrix_text, cdata=False):
    out = f"  <{name}>\n" + "".join(f"    <{k}>{v}</{k}>\n" for k, v in keys.items())
    body = f"<![CDATA[{matrix_text}]]>" if cdata else matrix_text
    out += f"    <BinaryPixelCfg>{body}</BinaryPixelCfg>\n  </{name}>\n"
    return out


def xml_doc(settings, *chips, extra=""):
    out = '<?xml version="1.0" encoding="UTF-8"?>\n<xml>\n'
    if settings is not None:
        out += "  <Settings>\n" + "".join(f"    <{k}>{v}</{k}>\n" for k, v in settings.items()) + "  </Settings>\n"
    out += extra + "".join(chips) + "</xml>\n"
    return out


INFO = '  <Layout columns="2">1x2</Layout>\n  <Info><Note>ignored</Note></Info>\n  <!-- comments are not read -->\n'

write("tpx2_complete.xml",
      xml_doc({"Bias": "100", "SensorRefreshEnabled": "false"},
              xml_chip("C07-W0123", TPX2_XML_CHIP, b64(pattern())),
              xml_chip("E05-W0456", replaced(TPX2_XML_CHIP, "Polarity", "false") | {"THLFine": " 42abc"},
                       b64(uniform(0x40)), cdata=True),
              extra=INFO))

write("tpx3_complete.xml",
      xml_doc({"SensorRefreshEnabled": "true"},
              xml_chip("H07-W0012", TPX3_XML_CHIP, b64(pattern())),
              xml_chip("J07-W0012", replaced(TPX3_XML_CHIP, "Polarity", "true"), b64(uniform(0x10)), cdata=True),
              extra='  <Parameters kind="ignored"/>\n'))

write("broken/tpx2_missing_key.xml",
      xml_doc({"Bias": "100", "SensorRefreshEnabled": "false"},
              xml_chip("C07-W0123", without(TPX2_XML_CHIP, "ThresholdCoarseStep"), b64(pattern()))))
write("broken/tpx2_wrong_type.xml",
      xml_doc(None, xml_chip("C07-W0123", replaced(TPX2_XML_CHIP, "THLFine", "abc"), b64(pattern()))))
wrapped = "\n".join(b64(pattern())[i:i + 76] for i in range(0, 87384, 76))
write("broken/tpx2_wrapped_base64.xml",
      xml_doc(None, xml_chip("C07-W0123", TPX2_XML_CHIP, "\n" + wrapped + "\n    ")))
write("broken/tpx2_second_settings.xml",
      xml_doc({"Bias": "100", "SensorRefreshEnabled": "false"},
              extra="  <Settings><Bias>1</Bias><SensorRefreshEnabled>true</SensorRefreshEnabled></Settings>\n"))
write("broken/tpx3_missing_key.xml",
      xml_doc({"SensorRefreshEnabled": "true"}, xml_chip("H07-W0012", without(TPX3_XML_CHIP, "twc"), b64(pattern()))))
write("broken/tpx3_bad_base64.xml",
      xml_doc(None, xml_chip("H07-W0012", TPX3_XML_CHIP, "EBAQ" * 10 + "EB*Q" + "EBAQ" * 10 + "EA==")))
write("broken/tpx3_wrong_size.xml",
      xml_doc(None, xml_chip("H07-W0012", TPX3_XML_CHIP, b64(uniform(0x10, 49152)))))
write("broken/tpx3_duplicate_chip.xml",
      xml_doc(None, xml_chip("H07-W0012", TPX3_XML_CHIP, b64(uniform(0x10))), "  <H07-W0012/>\n"))
write("broken/xml_not_well_formed.xml", '<?xml version="1.0"?>\n<xml>\n  <H07-W0012>\n    <twc>0</twc>\n</xml>\n')
