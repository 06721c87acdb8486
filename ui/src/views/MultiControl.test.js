import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('../lib/bridge.js', () => ({
  invoke: vi.fn(),
  currentWindow: { close: vi.fn() },
}))

import { currentWindow, invoke } from '../lib/bridge.js'
import MultiControl from './MultiControl.vue'

function answer(
  config,
  { lan = () => Promise.resolve('http://192.168.1.5:9876'), save = () => Promise.resolve(null), refusals = () => Promise.resolve([]) } = {},
) {
  invoke.mockImplementation((name) => {
    if (name === 'get_app_config') return typeof config === 'function' ? config() : Promise.resolve(config)
    if (name === 'get_lan_url') return lan()
    if (name === 'set_multi_config') return save()
    if (name === 'get_peer_refusals') return refusals()
    return Promise.reject(`Command ${name} not found`)
  })
}

const button = (w, text) => w.findAll('button').find((b) => b.text() === text)
const saveArgs = () => invoke.mock.calls.filter(([n]) => n === 'set_multi_config').map(([, a]) => a)

async function mounted(config, opts) {
  answer(config, opts)
  const w = mount(MultiControl)
  await flushPromises()
  return w
}

describe('MultiControl', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    invoke.mockReset()
    currentWindow.close.mockReset()
    currentWindow.close.mockResolvedValue(null)
  })
  afterEach(() => vi.useRealTimers())

  it('fills the form from the settings; a file without auto_start_server shows it ticked', async () => {
    const cases = [
      [{}, true],
      [{ auto_start_server: false }, false],
      [{ auto_start_server: 'no' }, true],
    ]
    for (const [cfg, ticked] of cases) {
      const w = await mounted(cfg)
      expect(w.find('input.auto').element.checked).toBe(ticked)
      w.unmount()
    }
    const w = await mounted({ machine_name: '小王', control_token: 'pw', is_controller: true, peers: [{ addr: '10.0.0.2:9876', discovered: true }] })
    expect(w.find('input.name').element.value).toBe('小王')
    expect(w.find('input.token').attributes('type')).toBe('password')
    await w.find('button.eye').trigger('click')
    expect(w.find('input.token').attributes('type')).toBe('text')
    expect(w.find('.lan').text()).toBe('http://192.168.1.5:9876')
    expect(w.findAll('.peer')).toHaveLength(1)
    expect(w.find('.p-addr').element.value).toBe('10.0.0.2:9876')
  })

  it('saves trimmed texts, drops blank rows and keeps the loaded also-plays flag', async () => {
    for (const also of [true, false]) {
      invoke.mockReset()
      const w = await mounted({
        machine_name: '  A机 ',
        machine_group: '\u3000一组 ',
        control_token: ' s3 ',
        is_controller: true,
        controller_also_plays: also,
        peers: [
          { name: ' 甲 ', group: ' g ', addr: ' 192.168.1.20:9876 ' },
          { name: '空的', group: '', addr: '   ' },
        ],
      })
      await button(w, '＋ 添加受控机').trigger('click')
      expect(w.findAll('.peer')).toHaveLength(3)
      await button(w, '保存').trigger('click')
      await flushPromises()
      expect(saveArgs()).toEqual([
        {
          machineName: 'A机',
          machineGroup: '一组',
          controlToken: 's3',
          isController: true,
          autoStartServer: true,
          controllerAlsoPlays: also,
          peers: [{ name: '甲', group: 'g', addr: '192.168.1.20:9876', discovered: false }],
        },
      ])
      w.unmount()
    }
  })

  it('hides the peer list when not a controller, keeping its rows for the save', async () => {
    const w = await mounted({ is_controller: true, peers: [{ addr: 'a:1' }, { addr: 'b:2' }] })
    await button(w, '删').trigger('click')
    await w.find('input.ctrl').setValue(false)
    expect(w.find('.peers').exists()).toBe(false)
    await button(w, '保存').trigger('click')
    await flushPromises()
    const [args] = saveArgs()
    expect(args.isController).toBe(false)
    expect(args.peers.map((p) => p.addr)).toEqual(['b:2'])
  })

  it('shows the saved mark for 1.6 s; a refused save shows its error until a save goes through', async () => {
    const w = await mounted({})
    await button(w, '保存').trigger('click')
    await flushPromises()
    expect(w.find('button.save').text()).toBe('✓ 已保存')
    vi.advanceTimersByTime(1599)
    await flushPromises()
    expect(w.find('button.save').text()).toBe('✓ 已保存')
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(w.find('button.save').text()).toBe('保存')

    let refuse = true
    const save = () => (refuse ? Promise.reject('设置无法保存：No space left on device') : Promise.resolve(null))
    const bad = await mounted({}, { save })
    await button(bad, '保存').trigger('click')
    await flushPromises()
    expect(bad.find('button.save').text()).toBe('保存')
    expect(bad.find('.note').text()).toBe('✗ 设置无法保存：No space left on device')
    refuse = false
    await button(bad, '保存').trigger('click')
    await flushPromises()
    expect(bad.find('button.save').text()).toBe('✓ 已保存')
    expect(bad.find('.note').text()).not.toContain('设置无法保存')
  })

  it('marks the peers that refuse the token, and follows the answers while open', async () => {
    let refused = ['10.0.0.3:9876']
    const w = await mounted(
      { is_controller: true, peers: [{ name: '甲', addr: '10.0.0.2:9876' }, { name: '乙', addr: '10.0.0.3:9876' }] },
      { refusals: () => Promise.resolve(refused) },
    )
    const marks = () => w.findAll('.peer').map((r) => r.find('.refused').exists())
    expect(marks()).toEqual([false, true])
    expect(w.findAll('.peer')[1].find('.refused').text()).toBe('⚠ 口令不一致')
    refused = ['10.0.0.2:9876']
    vi.advanceTimersByTime(2000)
    await flushPromises()
    expect(marks()).toEqual([true, false])
    // Not a controller: no peer list, nothing marked; a failed answer marks nothing.
    await w.find('input.ctrl').setValue(false)
    expect(w.find('.refused').exists()).toBe(false)
    await w.find('input.ctrl').setValue(true)
    refused = null
    vi.advanceTimersByTime(2000)
    await flushPromises()
    expect(marks()).toEqual([false, false])
    w.unmount()
    const asked = invoke.mock.calls.filter(([n]) => n === 'get_peer_refusals').length
    vi.advanceTimersByTime(10000)
    expect(invoke.mock.calls.filter(([n]) => n === 'get_peer_refusals').length).toBe(asked)
  })

  it('follows the LAN address while visible: a server started or an address changed shows', async () => {
    let hidden = false
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden })
    try {
      let lan = Promise.resolve('')
      const w = await mounted({}, { lan: () => lan })
      expect(w.find('.lan').exists()).toBe(false)
      const steps = [
        ['the server started', () => Promise.resolve('http://192.168.1.5:9876'), 'http://192.168.1.5:9876'],
        ['the address changed', () => Promise.resolve('http://10.0.0.7:9876'), 'http://10.0.0.7:9876'],
        ['a failed read keeps the address shown', () => Promise.reject('x'), 'http://10.0.0.7:9876'],
      ]
      for (const [, answer, shown] of steps) {
        lan = answer()
        lan.catch(() => {})
        await vi.advanceTimersByTimeAsync(2000)
        await flushPromises()
        expect(w.find('.lan').text()).toBe(shown)
      }
      // A hidden window asks nothing; shown again, it catches up.
      hidden = true
      lan = Promise.resolve('http://10.0.0.8:9876')
      const asked = () => invoke.mock.calls.filter(([n]) => n === 'get_lan_url').length
      const before = asked()
      await vi.advanceTimersByTimeAsync(6000)
      expect(asked()).toBe(before)
      hidden = false
      await vi.advanceTimersByTimeAsync(2000)
      await flushPromises()
      expect(w.find('.lan').text()).toBe('http://10.0.0.8:9876')
      w.unmount()
      const after = asked()
      await vi.advanceTimersByTimeAsync(10000)
      expect(asked()).toBe(after)
    } finally {
      delete document.hidden
    }
  })

  it('keeps the initial values when the settings cannot be read, and closes without saving', async () => {
    const w = await mounted(() => Promise.reject('state not managed'), { lan: () => Promise.reject('x') })
    expect(w.find('input.auto').element.checked).toBe(true)
    expect(w.find('input.ctrl').element.checked).toBe(false)
    expect(w.find('.lan').exists()).toBe(false)
    await button(w, '关闭').trigger('click')
    expect(currentWindow.close).toHaveBeenCalled()
    expect(saveArgs()).toEqual([])
  })
})
