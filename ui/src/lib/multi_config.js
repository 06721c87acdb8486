// The multi-machine view's form: read from get_app_config's answer, written as
// set_multi_config's arguments.

const text = (v) => (typeof v === 'string' ? v : '')

// The form from the settings answer (null or missing fields: the initial values).
export function multiFromConfig(cfg) {
  const c = cfg && typeof cfg === 'object' ? cfg : {}
  return {
    machineName: text(c.machine_name),
    machineGroup: text(c.machine_group),
    controlToken: text(c.control_token),
    isController: c.is_controller === true,
    autoStartServer: c.auto_start_server !== false,
    // Not shown here; saved back as loaded so that saving this view keeps it.
    controllerAlsoPlays: c.controller_also_plays === true,
    peers: (Array.isArray(c.peers) ? c.peers : []).map((p) => ({
      name: text(p?.name),
      group: text(p?.group),
      addr: text(p?.addr),
    })),
  }
}

// set_multi_config's arguments: texts trimmed, rows without an address dropped.
export function multiSaveArgs(form) {
  return {
    machineName: form.machineName.trim(),
    machineGroup: form.machineGroup.trim(),
    controlToken: form.controlToken.trim(),
    isController: !!form.isController,
    autoStartServer: !!form.autoStartServer,
    controllerAlsoPlays: !!form.controllerAlsoPlays,
    peers: form.peers
      .filter((p) => p.addr.trim() !== '')
      .map((p) => ({ name: p.name.trim(), group: p.group.trim(), addr: p.addr.trim(), discovered: false })),
  }
}
