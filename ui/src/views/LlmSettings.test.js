import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('../lib/bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  message: vi.fn(),
  openDialog: vi.fn(),
}))

import { invoke, listen, message, openDialog } from '../lib/bridge.js'
import { copyRecord, defaultLlmConfig } from '../lib/llm_config.js'
import LlmSettings from './LlmSettings.vue'

const KEYS = ['deepseek_key', 'minimax_key', 'aliyun_key', 'volcano_key', 'zhipu_key', 'mimo_key']
const allKeys = Object.fromEntries(KEYS.map((k) => [k, `stored-${k}`]))

const REPORT = (found, modelFound = false, anyPython = '/usr/bin/python3') => ({
  whisper: { found, path: found ? '/home/u/pyenv/bin/python' : null, kind: 'faster-whisper (python)' },
  model: { found: modelFound, path: modelFound ? '/hub/model.bin' : null, kind: null },
  any_python: found ? null : anyPython,
})

const PRESETS = {
  minimax: [
    { id: 'hunyin_6', name: '中文-男-刚子', source: 'minimax' },
    { id: 'English_radiant_girl', name: '英文-女-Lily', source: 'minimax' },
  ],
  edge_tts: [{ id: 'zh-CN-XiaoxiaoNeural', name: '晓晓 (中文-女)', source: 'edge_tts' }],
}

// A stand-in for the core: keeps the stored record, answers each command
// (a handler may answer a promise to decide the timing), records every call.
function fakeCore(stored = {}, handlers = {}) {
  const core = { stored: { ...defaultLlmConfig(), ...stored }, calls: [] }
  const table = {
    get_llm_config: () => copyRecord(core.stored),
    set_llm_config: ({ cfg }) => {
      core.stored = copyRecord(cfg)
      return null
    },
    list_preset_voices: ({ source }) => PRESETS[source] || [],
    detect_env: () => REPORT(true, true),
    ...handlers,
  }
  invoke.mockImplementation((name, args) => {
    core.calls.push({ name, args })
    const h = table[name]
    if (!h) return Promise.reject(`Command ${name} not found`)
    try {
      return Promise.resolve(h(args, core))
    } catch (e) {
      return Promise.reject(e)
    }
  })
  core.names = () => core.calls.map((c) => c.name)
  core.saves = () => core.calls.filter((c) => c.name === 'set_llm_config').map((c) => c.args.cfg)
  return core
}

function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

async function open() {
  const w = mount(LlmSettings, { attachTo: document.body })
  await flushPromises()
  return w
}
const tabTo = async (w, key) => {
  await w.find(`button[data-tab="${key}"]`).trigger('click')
  await flushPromises()
}
const keyInput = (w, field) => w.find(`.key-card[data-field="${field}"] input.key`)
const footer = (w) => w.find('.footer').text()
const settle = async (ms) => {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

describe('LlmSettings', () => {
  let alerts
  beforeEach(() => {
    vi.useFakeTimers()
    invoke.mockReset()
    listen.mockReset()
    message.mockReset().mockResolvedValue(true)
    openDialog.mockReset()
    alerts = []
    vi.spyOn(window, 'alert').mockImplementation((t) => alerts.push(t))
  })
  afterEach(() => {
    document.body.innerHTML = ''
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  describe('opening', () => {
    it('asks for every missing key, one line per card in card order', async () => {
      fakeCore()
      await open()
      expect(message).toHaveBeenCalledTimes(1)
      expect(message.mock.calls[0]).toEqual([
        '以下 API Key 还没配置，用到对应功能前请在下方填写：\n' +
          '· DeepSeek（语义断句 / 字幕清洗）\n' +
          '· MiniMax（AI 配音 / 声音克隆（配音必需））\n' +
          '· 阿里云百炼（云端识别 ＋ 配音（一把 key 通用））\n' +
          '· 火山方舟 / 引擎（云端识别 ＋ 配音（一把通用））\n' +
          '· 智谱 GLM（语义分析备选）\n' +
          '· 小米 MiMo（语义分析备选）',
        { title: '🔑 还差几把 API Key' },
      ])
    })

    it('asks nothing when every key is set, and the view shows the stored keys', async () => {
      const core = fakeCore(allKeys)
      const w = await open()
      expect(message).not.toHaveBeenCalled()
      expect(keyInput(w, 'minimax_key').element.value).toBe('stored-minimax_key')
      expect(keyInput(w, 'minimax_key').attributes('type')).toBe('password')
      expect(core.names()).toEqual(['get_llm_config', 'list_preset_voices', 'detect_env'])
    })

    it('a failing dialog changes nothing', async () => {
      fakeCore()
      message.mockRejectedValue('no dialog')
      const w = await open()
      expect(w.find('.key-card').exists()).toBe(true)
    })
  })

  describe('saving', () => {
    it('three quick keystrokes send one deep copy 250 ms after the last; the footer shows it for 1200 ms', async () => {
      const core = fakeCore(allKeys)
      const w = await open()
      const input = keyInput(w, 'deepseek_key')
      for (const text of ['a', 'ab', 'abc']) {
        await input.setValue(text)
        await settle(100)
      }
      await settle(149)
      expect(core.saves()).toHaveLength(0)
      await settle(1)
      expect(core.saves()).toHaveLength(1)
      const sent = core.saves()[0]
      expect(sent).toEqual({ ...defaultLlmConfig(), ...allKeys, deepseek_key: 'abc' })
      expect(footer(w)).toBe('✓ 已保存')

      await keyInput(w, 'zhipu_key').setValue('changed later')
      expect(sent.zhipu_key).toBe('stored-zhipu_key')
      await settle(949)
      expect(footer(w)).toBe('✓ 已保存')
      await settle(1200)
      expect(footer(w)).toBe('改动自动保存')
    })

    it('a refused save shows its error in the footer until a save goes through', async () => {
      let refuse = true
      const save = () => (refuse ? Promise.reject('设置无法保存：No space left on device') : Promise.resolve(null))
      fakeCore(allKeys, { set_llm_config: save })
      const w = await open()
      await keyInput(w, 'deepseek_key').setValue('x')
      await settle(300)
      expect(footer(w)).toBe('✗ 设置无法保存：No space left on device')
      refuse = false
      await keyInput(w, 'deepseek_key').setValue('xy')
      await settle(300)
      expect(footer(w)).toBe('✓ 已保存')
    })

    it('while the load is pending, edits send nothing; after it, the stored keys survive the next save', async () => {
      const load = deferred()
      const core = fakeCore(allKeys, { get_llm_config: () => load.promise })
      const w = await open()
      expect(w.find('fieldset').attributes('disabled')).toBeDefined()
      await keyInput(w, 'deepseek_key').setValue('typed too early')
      await settle(1000)
      expect(core.saves()).toHaveLength(0)

      load.resolve(copyRecord(core.stored))
      await flushPromises()
      expect(w.find('fieldset').attributes('disabled')).toBeUndefined()
      expect(keyInput(w, 'deepseek_key').element.value).toBe('stored-deepseek_key')
      await keyInput(w, 'zhipu_key').setValue('new zhipu')
      await settle(250)
      expect(core.saves()).toEqual([{ ...defaultLlmConfig(), ...allKeys, zhipu_key: 'new zhipu' }])
    })

    it('a failed load says so, never saves, and the retry loads', async () => {
      let fail = true
      const core = fakeCore(allKeys, {
        get_llm_config: (_, c) => (fail ? Promise.reject('state not managed') : copyRecord(c.stored)),
      })
      const w = await open()
      expect(w.find('.load-error').text()).toContain('读取设置失败：state not managed')
      expect(message).not.toHaveBeenCalled()
      await keyInput(w, 'deepseek_key').setValue('x')
      document.dispatchEvent(new Event('visibilitychange'))
      window.dispatchEvent(new Event('pagehide'))
      await settle(1000)
      expect(core.saves()).toHaveLength(0)

      fail = false
      await w.find('button.retry').trigger('click')
      await flushPromises()
      expect(w.find('.load-error').exists()).toBe(false)
      expect(keyInput(w, 'deepseek_key').element.value).toBe('stored-deepseek_key')
      await keyInput(w, 'mimo_key').setValue('m')
      await settle(250)
      expect(core.saves()).toEqual([{ ...defaultLlmConfig(), ...allKeys, mimo_key: 'm' }])
    })

    it('a hidden page sends its pending save at once', async () => {
      const core = fakeCore(allKeys)
      const w = await open()
      await keyInput(w, 'deepseek_key').setValue('last words')
      const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
      document.dispatchEvent(new Event('visibilitychange'))
      expect(core.saves().map((s) => s.deepseek_key)).toEqual(['last words'])
      state.mockRestore()
      await settle(1000)
      expect(core.saves()).toHaveLength(1)
    })

    it('an unloading page sends its pending save at once', async () => {
      const core = fakeCore(allKeys)
      const w = await open()
      await keyInput(w, 'deepseek_key').setValue('closing')
      window.dispatchEvent(new Event('pagehide'))
      expect(core.saves().map((s) => s.deepseek_key)).toEqual(['closing'])
    })
  })

  describe('voice commands keep saves and the stored voice list apart', () => {
    const NEW_VOICE = { id: 'clone_1a2b3c4d', name: '小新', source: 'minimax', is_english: false, preview_path: null, sample_hash: 'ab' }

    const cases = [
      {
        what: 'clone',
        command: 'clone_voice_minimax',
        handler: (args, core) =>
          new Promise((resolve) =>
            setTimeout(() => {
              core.stored = { ...core.stored, custom_voices: [...core.stored.custom_voices, NEW_VOICE], minimax_current: NEW_VOICE.id }
              resolve(NEW_VOICE.id)
            }, 2000),
          ),
        start: async (w) => {
          await w.find('input.clone-name').setValue('小新')
          openDialog.mockResolvedValue('/home/u/sample.m4a')
          await w.find('button.clone').trigger('click')
        },
        args: { samplePath: '/home/u/sample.m4a', name: '小新' },
        alert: '克隆成功，已保存并设为当前：小新（clone_1a2b3c4d）',
        current: NEW_VOICE.id,
      },
      {
        what: 'add by ID',
        command: 'add_voice_id',
        handler: (args, core) =>
          new Promise((resolve) =>
            setTimeout(() => {
              core.stored = { ...core.stored, custom_voices: [...core.stored.custom_voices, { ...NEW_VOICE, id: args.voiceId, sample_hash: null }] }
              resolve(null)
            }, 2000),
          ),
        start: async (w) => {
          await w.find('input.id-name').setValue(' 小新 ')
          await w.find('input.id-value').setValue(' clone_1a2b3c4d ')
          await w.find('button.add-id').trigger('click')
        },
        args: { source: 'minimax', voiceId: 'clone_1a2b3c4d', name: '小新' },
        alert: null,
        current: 'hunyin_6',
      },
    ]

    it.each(cases)('$what: save, command, reload, save; the last save holds the new voice and the edited key', async (c) => {
      const core = fakeCore({ ...allKeys, minimax_current: 'hunyin_6' }, { [c.command]: c.handler })
      const w = await open()
      await keyInput(w, 'zhipu_key').setValue('edited before')
      await tabTo(w, 'tts')
      await c.start(w)
      await flushPromises()

      await tabTo(w, 'keys')
      await keyInput(w, 'deepseek_key').setValue('edited during')
      await settle(1000)
      expect(core.names().slice(3)).toEqual(['set_llm_config', c.command])
      await settle(1000)

      expect(core.names().slice(3)).toEqual(['set_llm_config', c.command, 'get_llm_config', 'set_llm_config'])
      expect(core.calls[4].args).toEqual(c.args)
      const last = core.saves().at(-1)
      expect(last.custom_voices.map((v) => v.id)).toEqual(['clone_1a2b3c4d'])
      expect(last.minimax_current).toBe(c.current)
      expect(last.deepseek_key).toBe('edited during')
      expect(last.zhipu_key).toBe('edited before')
      expect(alerts).toEqual(c.alert ? [c.alert] : [])
      await tabTo(w, 'tts')
      expect(w.find('input.id-name').element.value).toBe('')
    })

    it.each([
      ['clone', 'clone_voice_minimax', '克隆失败：MiniMax [1002] invalid：API Key 无效'],
      ['add by ID', 'add_voice_id', '添加失败：MiniMax [1002] invalid：API Key 无效'],
    ])('%s failing: alert, no reload, and edits made meanwhile are still saved', async (what, command, alert) => {
      const core = fakeCore(allKeys, {
        [command]: () => new Promise((_, reject) => setTimeout(() => reject('MiniMax [1002] invalid：API Key 无效'), 500)),
      })
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('input.id-name').setValue('名字')
      await w.find('input.id-value').setValue('some_id')
      openDialog.mockResolvedValue('/tmp/a.mp3')
      await w.find(what === 'clone' ? 'button.clone' : 'button.add-id').trigger('click')
      await flushPromises()
      await w.find('button[data-engine="edge_tts"]').trigger('click')
      await w.find('.engine-head button.use-engine').trigger('click')
      await settle(600)
      expect(alerts).toEqual([alert])
      expect(core.names().filter((n) => n === 'get_llm_config')).toHaveLength(1)
      expect(core.saves().at(-1).voice_source).toBe('edge_tts')
    })

    it('a reload that fails after the command stops saving until the retry, which keeps the edit', async () => {
      let reloads = 0
      const core = fakeCore(allKeys, {
        add_voice_id: (args, c) =>
          new Promise((resolve) =>
            setTimeout(() => {
              c.stored = { ...c.stored, custom_voices: [{ id: 'S_abc', name: 'V', source: 'volcano' }] }
              resolve(null)
            }, 500),
          ),
        get_llm_config: (_, c) => (++reloads === 2 ? Promise.reject('busy') : copyRecord(c.stored)),
      })
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('button[data-engine="volcano"]').trigger('click')
      await flushPromises()
      await w.find('input.id-name').setValue('V')
      await w.find('input.id-value').setValue('S_abc')
      await w.find('button.add-id').trigger('click')
      await tabTo(w, 'keys')
      await keyInput(w, 'deepseek_key').setValue('typed meanwhile')
      await settle(1000)
      expect(w.find('.load-error').text()).toContain('busy')
      expect(core.saves()).toHaveLength(0)

      await w.find('button.retry').trigger('click')
      await settle(0)
      const last = core.saves().at(-1)
      expect(last.custom_voices.map((v) => v.id)).toEqual(['S_abc'])
      expect(last.deepseek_key).toBe('typed meanwhile')
    })
  })

  describe('recognition', () => {
    it('without the aliyun key, the aliyun recogniser and qwen are disabled and marked; the stored choice stays', async () => {
      const keys = { ...allKeys, aliyun_key: '' }
      const core = fakeCore({ ...keys, asr_provider: 'aliyun', semantic_provider: 'qwen' })
      const w = await open()
      await tabTo(w, 'asr')
      const aliyun = w.find('.option[data-value="aliyun"]')
      expect(aliyun.find('input').element.disabled).toBe(true)
      expect(aliyun.find('input').element.checked).toBe(true)
      expect(aliyun.find('.no-key').text()).toBe('未配 key（去 API Key 页）')
      expect(w.find('.option[data-value="volcano"] .no-key').exists()).toBe(false)
      await tabTo(w, 'sem')
      const qwen = w.find('.option[data-value="qwen"]')
      expect(qwen.find('input').element.disabled).toBe(true)
      expect(qwen.find('.no-key').text()).toBe('未配 key（去 API Key 页）')
      expect(w.findAll('.no-key')).toHaveLength(1)

      await tabTo(w, 'keys')
      await keyInput(w, 'zhipu_key').setValue('z')
      await settle(250)
      expect(core.saves()[0]).toMatchObject({ asr_provider: 'aliyun', semantic_provider: 'qwen' })
    })

    it('"medium" is saved before detect_env asks, and the badges follow the report', async () => {
      const core = fakeCore(allKeys, {
        detect_env: (_, c) => REPORT(true, c.stored.whisper_model === 'medium'),
      })
      const w = await open()
      await tabTo(w, 'asr')
      expect(w.find('.engine-badge').text()).toBe('✓ 已就绪')
      expect(w.find('.found').text()).toBe('faster-whisper (python)：/home/u/pyenv/bin/python')
      expect(w.find('.model-badge').text()).toBe('未缓存·首次识别自动下')

      await w.find('select').setValue('medium')
      await flushPromises()
      expect(core.names().slice(-2)).toEqual(['set_llm_config', 'detect_env'])
      expect(core.saves()[0].whisper_model).toBe('medium')
      expect(w.find('.model-badge').text()).toBe('✓ 已缓存')
      expect(w.text()).toContain('识别模型（medium）')
    })

    it('shows "检测中…" until the first report, then what it says; set-up is offered only without the engine', async () => {
      const detection = deferred()
      fakeCore(allKeys, { detect_env: () => detection.promise })
      const w = await open()
      await tabTo(w, 'asr')
      expect(w.find('.engine-badge').text()).toBe('检测中…')
      expect(w.find('button.detect').element.disabled).toBe(true)
      detection.resolve(REPORT(false, false, null))
      await flushPromises()
      expect(w.find('.engine-badge').text()).toBe('✗ 未检测到')
      expect(w.find('button.setup').text()).toBe('🚀 一键配置本地引擎')
      expect(w.find('.setup-hint').text()).toBe('没检测到 Python 3，建议改用火山/阿里云端识别')
    })

    it('the Python path is saved and set_whisper_python answers the new report', async () => {
      const core = fakeCore(allKeys, {
        detect_env: () => REPORT(false),
        set_whisper_python: () => REPORT(true),
      })
      const w = await open()
      await tabTo(w, 'asr')
      const input = w.find('.python input')
      await input.setValue(' /opt/py/bin/python3 ')
      await input.trigger('change')
      await settle(250)
      expect(core.calls.find((c) => c.name === 'set_whisper_python').args).toEqual({ path: ' /opt/py/bin/python3 ' })
      expect(core.saves().at(-1).whisper_python).toBe(' /opt/py/bin/python3 ')
      expect(w.find('.engine-badge').text()).toBe('✓ 已就绪')
    })

    describe('set-up', () => {
      let handler, unlisten
      beforeEach(() => {
        handler = null
        unlisten = vi.fn()
        listen.mockImplementation((name, h) => {
          expect(name).toBe('asr-setup://progress')
          handler = h
          return unlisten
        })
      })

      it.each([
        ['found afterwards', REPORT(true), '✓ 本地识别引擎已就绪'],
        ['still missing', REPORT(false), '配置完成，请重新检测'],
      ])('%s', async (_, after, final) => {
        const setup = deferred()
        let reports = [REPORT(false), after]
        const core = fakeCore(allKeys, { detect_env: () => reports.shift(), setup_local_asr: () => setup.promise })
        const w = await open()
        await tabTo(w, 'asr')
        await w.find('button.setup').trigger('click')
        expect(w.find('.setup-msg').text()).toBe('开始配置…')
        expect(w.find('button.setup').text()).toBe('正在配置…')
        handler({ stage: 'venv', msg: '创建独立环境…', done: false, ok: true })
        await flushPromises()
        expect(w.find('.setup-msg').text()).toBe('创建独立环境…')
        await w.find('button.setup').trigger('click')
        await flushPromises()
        expect(core.names().filter((n) => n === 'setup_local_asr')).toHaveLength(1)
        expect(listen).toHaveBeenCalledTimes(1)
        expect(unlisten).not.toHaveBeenCalled()

        setup.resolve(null)
        await flushPromises()
        expect(w.find('.setup-msg').text()).toBe(final)
        expect(unlisten).toHaveBeenCalledTimes(1)
        expect(core.names().slice(-2)).toEqual(['setup_local_asr', 'detect_env'])
      })

      it('a failure shows its text, drops the listener, and the button starts a new set-up', async () => {
        let attempts = 0
        fakeCore(allKeys, {
          detect_env: () => REPORT(false),
          setup_local_asr: () => (++attempts === 1 ? Promise.reject('pip 安装失败：network') : null),
        })
        const w = await open()
        await tabTo(w, 'asr')
        await w.find('button.setup').trigger('click')
        await flushPromises()
        expect(w.find('.setup-msg').text()).toBe('配置失败：pip 安装失败：network')
        expect(unlisten).toHaveBeenCalledTimes(1)
        await w.find('button.setup').trigger('click')
        await flushPromises()
        expect(attempts).toBe(2)
        expect(w.find('.setup-msg').text()).toBe('配置完成，请重新检测')
      })
    })
  })

  describe('voices', () => {
    let blobs, play
    beforeEach(() => {
      blobs = []
      vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
        blobs.push(b)
        return `blob:preview-${blobs.length}`
      })
      vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
      play = vi.spyOn(window.HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    })

    it('without the engine key: the alert, and the keys tab', async () => {
      const core = fakeCore({ ...allKeys, minimax_key: ' ' })
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('.voice[data-id="hunyin_6"] button.preview').trigger('click')
      await flushPromises()
      expect(alerts).toEqual(['请先在「API Key」页填写 MiniMax 的 key，才能试听 / 生成配音'])
      expect(w.find('.tab-keys').exists()).toBe(true)
      expect(core.names()).not.toContain('preview_voice')
    })

    it('one preview at a time; the answer plays as MP3 bytes', async () => {
      const answer = deferred()
      const core = fakeCore(allKeys, { preview_voice: () => answer.promise })
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('.preview-text input').setValue('  试一句  ')
      await w.find('.voice[data-id="hunyin_6"] button.preview').trigger('click')
      await flushPromises()
      expect(w.find('.voice[data-id="hunyin_6"] button.preview').text()).toBe('合成中…')
      expect(w.find('.voice[data-id="English_radiant_girl"] button.preview').element.disabled).toBe(true)
      await w.vm.$nextTick()
      // a second press, even if the disabled button were bypassed, does nothing
      w.findComponent({ name: 'VoiceList' }).vm.$emit('preview', 'English_radiant_girl')
      await flushPromises()
      expect(core.calls.filter((c) => c.name === 'preview_voice').map((c) => c.args)).toEqual([
        { source: 'minimax', voiceId: 'hunyin_6', text: '试一句' },
      ])

      answer.resolve('SUQzBAD/')
      await flushPromises()
      expect(blobs).toHaveLength(1)
      expect(blobs[0].type).toBe('audio/mpeg')
      expect([...new Uint8Array(await blobs[0].arrayBuffer())]).toEqual([0x49, 0x44, 0x33, 0x04, 0x00, 0xff])
      expect(play).toHaveBeenCalledTimes(1)
      expect(w.find('audio').attributes('src')).toBe('blob:preview-1')
      expect(w.find('.voice[data-id="hunyin_6"] button.preview').text()).toBe('🔊 试听')
    })

    it.each([
      ['the command fails', () => Promise.reject('MiniMax [1008] x'), null, '试听失败：MiniMax [1008] x'],
      ['playing fails', () => 'SUQz', Object.assign(new Error('x'), { name: 'NotAllowedError' }), '音频播放失败：NotAllowedError'],
    ])('%s: its alert, and the next preview can run', async (_, answer, playError, alert) => {
      fakeCore(allKeys, { preview_voice: answer })
      if (playError) play.mockRejectedValueOnce(playError)
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('.voice[data-id="hunyin_6"] button.preview').trigger('click')
      await flushPromises()
      expect(alerts).toEqual([alert])
      expect(w.find('.voice[data-id="hunyin_6"] button.preview').element.disabled).toBe(false)
    })

    it('choosing a row stores its id in the engine field and saves', async () => {
      const core = fakeCore({ ...allKeys, edge_voice: null })
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('button[data-engine="edge_tts"]').trigger('click')
      await flushPromises()
      await w.find('.voice[data-id="zh-CN-XiaoxiaoNeural"] input').setValue(true)
      await settle(250)
      expect(core.saves()[0].edge_voice).toBe('zh-CN-XiaoxiaoNeural')
      expect(core.saves()[0].minimax_current).toBe(null)
    })

    it.each([
      ['minimax', true, true, true],
      ['aliyun', true, true, false],
      ['edge_tts', true, false, false],
      ['custom_api', false, false, false],
      ['recording', false, false, false],
    ])('%s: voice list %s, add box %s, clone %s', async (engine, list, addBox, cloneBox) => {
      const core = fakeCore(allKeys)
      const w = await open()
      await tabTo(w, 'tts')
      await w.find(`button[data-engine="${engine}"]`).trigger('click')
      await flushPromises()
      expect(w.find('.voices').exists()).toBe(list)
      expect(w.find('.preview-text').exists()).toBe(list)
      expect(w.find('.add-box').exists()).toBe(addBox)
      expect(w.find('button.clone').exists()).toBe(cloneBox)
      expect(w.find('.base-url').exists()).toBe(engine === 'custom_api')
      const presetAsks = core.calls.filter((c) => c.name === 'list_preset_voices').map((c) => c.args.source)
      expect(presetAsks.includes(engine)).toBe(engine !== 'custom_api' && engine !== 'recording')
    })

    it('"custom_api" shows only its base address input and hint', async () => {
      const core = fakeCore(allKeys)
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('button[data-engine="custom_api"]').trigger('click')
      const tts = w.find('.tab-tts')
      expect(tts.findAll('input').map((i) => i.element.closest('label').className)).toEqual(['base-url'])
      expect(tts.find('.hint').text()).toBe('自定义 API 复用 MiniMax 协议指向你自建服务；音色在下方填 ID 添加。')
      await tts.find('.base-url input').setValue('http://127.0.0.1:9000/v1')
      await w.find('.engine-head button.use-engine').trigger('click')
      await settle(250)
      expect(core.saves()[0]).toMatchObject({ custom_api_base: 'http://127.0.0.1:9000/v1', voice_source: 'custom_api' })
      expect(w.find('button[data-engine="custom_api"]').text()).toBe('✓ 自定义 API')
      expect(w.find('.current-tag').text()).toBe('✓ 当前生成引擎')
    })

    it('clone without the MiniMax key or a name stops with its alert', async () => {
      fakeCore({ ...allKeys, minimax_key: '' })
      const w = await open()
      await tabTo(w, 'tts')
      await w.find('button.clone').trigger('click')
      expect(alerts).toEqual(['先在「API Key」页填 MiniMax key'])
      expect(w.find('.tab-keys').exists()).toBe(true)
      await keyInput(w, 'minimax_key').setValue('mk')
      await tabTo(w, 'tts')
      await w.find('button.clone').trigger('click')
      expect(alerts.at(-1)).toBe('先给音色起个名字')
      await w.find('input.id-value').setValue('x')
      await w.find('button.add-id').trigger('click')
      expect(alerts.at(-1)).toBe('请填音色 ID + 名字')
      expect(openDialog).not.toHaveBeenCalled()
    })
  })

  it('opens a console through open_url, ignoring a failure', async () => {
    const core = fakeCore(allKeys, { open_url: () => Promise.reject('no browser') })
    const w = await open()
    await w.find('.key-card[data-field="deepseek_key"] button.console').trigger('click')
    await flushPromises()
    expect(core.calls.at(-1)).toEqual({ name: 'open_url', args: { url: 'https://platform.deepseek.com/api_keys' } })
  })
})
