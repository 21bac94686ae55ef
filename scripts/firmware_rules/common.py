"""What the firmware check's object rules and PE rules share: the failure
they raise."""


class CheckFailed(Exception):
    pass
