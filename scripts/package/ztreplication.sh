#!/bin/sh
# Installed as /usr/bin/ztreplication: the program itself lives in /usr/lib, where
# nobody writes, so its settings, work and archive folders live in the user's data
# folder (ZTREPLICATION_HOME, when set, names another).
: "${ZTREPLICATION_HOME:=${XDG_DATA_HOME:-$HOME/.local/share}/ztreplication}"
export ZTREPLICATION_HOME
exec /usr/lib/ztreplication/ztreplication "$@"
