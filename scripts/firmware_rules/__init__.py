"""The firmware check's rules (scripts/firmware_check.py is the command line)."""
