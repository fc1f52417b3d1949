"""Python interface of velksdk: devices, their chips, monitors, bias sources, power units and acquisitions."""
