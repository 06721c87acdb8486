import { describe, expect, it } from 'vitest'
import {
  ASR_OPTIONS,
  SEMANTIC_OPTIONS,
  base64ToBytes,
  currentVoiceField,
  defaultLlmConfig,
  mergeLlmConfig,
  missingKeysText,
  optionLacksKey,
  ownVoices,
  previewKeyAlert,
  whereText,
  KEY_CARDS,
  withFieldsFrom,
} from './llm_config.js'

const ALL_MISSING =
  '以下 API Key 还没配置，用到对应功能前请在下方填写：\n' +
  '· DeepSeek（语义断句 / 字幕清洗）\n' +
  '· MiniMax（AI 配音 / 声音克隆（配音必需））\n' +
  '· 阿里云百炼（云端识别 ＋ 配音（一把 key 通用））\n' +
  '· 火山方舟 / 引擎（云端识别 ＋ 配音（一把通用））\n' +
  '· 智谱 GLM（语义分析备选）\n' +
  '· 小米 MiMo（语义分析备选）'

const allKeys = (value) =>
  Object.fromEntries(['deepseek_key', 'minimax_key', 'aliyun_key', 'volcano_key', 'zhipu_key', 'mimo_key'].map((k) => [k, value]))

describe('missing keys', () => {
  it('lists every missing key in card order, blank keys counting as missing', () => {
    expect(missingKeysText(defaultLlmConfig())).toBe(ALL_MISSING)
    expect(missingKeysText({ ...allKeys('  \t'), deepseek_key: 'sk-1' })).toBe(
      ALL_MISSING.replace('· DeepSeek（语义断句 / 字幕清洗）\n', ''),
    )
  })

  it('is null when every key is set', () => {
    expect(missingKeysText(allKeys('k'))).toBeNull()
  })

  it('where-to lines start with the console host unless the card names its place itself', () => {
    expect(KEY_CARDS.map((c) => c.field)).toEqual(Object.keys(allKeys('')))
    expect(whereText(KEY_CARDS[0])).toBe('platform.deepseek.com 左侧「API keys」→ 创建')
    expect(whereText(KEY_CARDS[3])).toBe('火山控制台 → 语音技术 → 你创建的「应用」→ 复制里面的「访问令牌」')
    expect(whereText(KEY_CARDS[5])).toBe('小米 MiMo 开放平台获取')
  })
})

describe('options that need a key', () => {
  const lacking = (cfg, options) => options.filter((o) => optionLacksKey(cfg, o)).map((o) => o.value)
  it.each([
    ['no key at all', {}, ['aliyun', 'volcano'], ['deepseek', 'qwen', 'zhipu', 'minimax', 'mimo']],
    ['only a blank aliyun key', { aliyun_key: '  ' }, ['aliyun', 'volcano'], ['deepseek', 'qwen', 'zhipu', 'minimax', 'mimo']],
    ['aliyun key', { aliyun_key: 'sk-a' }, ['volcano'], ['deepseek', 'zhipu', 'minimax', 'mimo']],
    ['every key', allKeys('k'), [], []],
  ])('%s', (_, keys, asr, sem) => {
    const cfg = { ...defaultLlmConfig(), ...keys }
    expect(lacking(cfg, ASR_OPTIONS)).toEqual(asr)
    expect(lacking(cfg, SEMANTIC_OPTIONS)).toEqual(sem)
  })
})

describe('voices per engine', () => {
  it.each([
    ['minimax', 'minimax_current'],
    ['aliyun', 'aliyun_current'],
    ['volcano', 'volcano_current'],
    ['edge_tts', 'edge_voice'],
    ['custom_api', 'custom_api_current'],
    ['recording', 'custom_api_current'],
  ])('%s keeps its current voice in %s', (engine, field) => {
    expect(currentVoiceField(engine)).toBe(field)
  })

  it('own voices are those of the engine shown', () => {
    const cfg = {
      custom_voices: [
        { id: 'clone_1', name: 'A', source: 'minimax' },
        { id: 'S_1', name: 'B', source: 'volcano' },
        { id: 'clone_2', name: '', source: 'minimax' },
      ],
    }
    expect(ownVoices(cfg, 'minimax').map((v) => v.id)).toEqual(['clone_1', 'clone_2'])
    expect(ownVoices(cfg, 'edge_tts')).toEqual([])
  })

  it.each([
    ['minimax', {}, '请先在「API Key」页填写 MiniMax 的 key，才能试听 / 生成配音'],
    ['aliyun', { aliyun_key: ' ' }, '请先在「API Key」页填写 阿里云百炼 的 key，才能试听 / 生成配音'],
    ['volcano', {}, '请先在「API Key」页填写 火山 的 key，才能试听 / 生成配音'],
    ['volcano', { volcano_key: 't' }, null],
    ['edge_tts', {}, null],
  ])('preview of %s with %j', (engine, keys, alert) => {
    expect(previewKeyAlert({ ...defaultLlmConfig(), ...keys }, engine)).toBe(alert)
  })

  it('decodes the preview answer to the exact bytes', () => {
    expect([...base64ToBytes('SUQzBAD/')]).toEqual([0x49, 0x44, 0x33, 0x04, 0x00, 0xff])
    expect(() => base64ToBytes('not base64!')).toThrow()
  })
})

describe('record copies', () => {
  it('fills what the answer lacks with the defaults', () => {
    const cfg = mergeLlmConfig({ deepseek_key: 'sk-1', custom_voices: [{ id: 'x', name: 'X', source: 'aliyun' }] })
    expect(cfg.deepseek_key).toBe('sk-1')
    expect(cfg.whisper_model).toBe('large-v3')
    expect(cfg.custom_voices).toHaveLength(1)
    expect(mergeLlmConfig(null)).toEqual(defaultLlmConfig())
  })

  it('takes only the named fields from the local record, as copies', () => {
    const local = { ...defaultLlmConfig(), deepseek_key: 'typed', minimax_params: { model: 'm', speed: 2, vol: 1, pitch: 0 } }
    const fresh = { ...defaultLlmConfig(), deepseek_key: 'old', minimax_current: 'clone_new', custom_voices: [{ id: 'clone_new', name: 'N', source: 'minimax' }] }
    const next = withFieldsFrom(fresh, local, ['deepseek_key', 'minimax_params'])
    expect(next.deepseek_key).toBe('typed')
    expect(next.minimax_current).toBe('clone_new')
    expect(next.custom_voices.map((v) => v.id)).toEqual(['clone_new'])
    local.minimax_params.speed = 0.5
    expect(next.minimax_params.speed).toBe(2)
  })
})
