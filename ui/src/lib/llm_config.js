// The AI-services settings record as the settings view sees it: its defaults
// before the core answers, the provider tables of the view, and the rules
// that follow from the keys (which options need which key, which field holds
// an engine's current voice). Pure: no bridge, no Vue.

export const PREVIEW_TEXT = '你好，这是语音试听。Hello, this is a voice preview.'

// The local copy until get_llm_config answers.
export function defaultLlmConfig() {
  return {
    deepseek_key: '',
    minimax_key: '',
    aliyun_key: '',
    volcano_key: '',
    zhipu_key: '',
    mimo_key: '',
    asr_provider: 'whisper',
    whisper_model: 'large-v3',
    whisper_python: '',
    semantic_provider: 'deepseek',
    semantic_custom_base: '',
    semantic_custom_model: '',
    semantic_custom_key: '',
    voice_source: 'minimax',
    minimax_current: null,
    aliyun_current: null,
    volcano_current: null,
    edge_voice: null,
    custom_api_current: null,
    custom_api_base: null,
    custom_voices: [],
    minimax_params: { model: 'speech-2.8-hd', speed: 1, vol: 1, pitch: 0 },
    aliyun_params: { speed: 50, pitch: 50, volume: 50 },
    volcano_params: { emotion: '', emotion_scale: 1, speech_rate: 1, loudness_rate: 1, pitch: 1, context_text: '' },
    edge_params: { speed: 1, pitch: 0, volume: 0 },
  }
}

// A deep copy through JSON: what set_llm_config receives, detached from the
// view's reactive record so later edits cannot change a save already made.
export function copyRecord(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value))
}

// The defaults with the core's answer laid over them. A non-object answer
// gives the defaults.
export function mergeLlmConfig(answer) {
  const cfg = defaultLlmConfig()
  if (answer && typeof answer === 'object' && !Array.isArray(answer)) Object.assign(cfg, copyRecord(answer))
  return cfg
}

export const isKeySet = (text) => typeof text === 'string' && text.trim() !== ''

// The key cards, in the order shown. `console` is the address the card's
// console button opens; `where` follows its host name in the where-to line.
export const KEY_CARDS = [
  {
    field: 'deepseek_key',
    name: 'DeepSeek',
    use: '语义断句 / 字幕清洗',
    cred: 'API Key（以 sk- 开头）',
    console: 'https://platform.deepseek.com/api_keys',
    where: '左侧「API keys」→ 创建',
    warning: '',
  },
  {
    field: 'minimax_key',
    name: 'MiniMax',
    use: 'AI 配音 / 声音克隆（配音必需）',
    cred: 'API Key',
    console: 'https://platform.minimaxi.com/user-center/basic-information/interface-key',
    where: '账户管理 → 接口密钥',
    warning: '',
  },
  {
    field: 'aliyun_key',
    name: '阿里云百炼',
    use: '云端识别 ＋ 配音（一把 key 通用）',
    cred: '百炼 API Key（以 sk- 开头）',
    console: 'https://bailian.console.aliyun.com/?apiKey=1',
    where: '右上角头像 → API-KEY → 创建',
    warning: '',
  },
  {
    field: 'volcano_key',
    name: '火山方舟 / 引擎',
    use: '云端识别 ＋ 配音（一把通用）',
    cred: '访问令牌（Access Token）',
    console: 'https://console.volcengine.com/speech/app',
    where: '火山控制台 → 语音技术 → 你创建的「应用」→ 复制里面的「访问令牌」',
    whereHasNoAddress: true,
    warning: '⚠️ 填的是「访问令牌」—— 不是 API Key，更不是 AccessKey / SecretKey（那俩用不上）',
  },
  {
    field: 'zhipu_key',
    name: '智谱 GLM',
    use: '语义分析备选',
    cred: 'API Key',
    console: 'https://open.bigmodel.cn/usercenter/apikeys',
    where: '右上角 →「API Keys」',
    warning: '',
  },
  {
    field: 'mimo_key',
    name: '小米 MiMo',
    use: '语义分析备选',
    cred: 'API Key',
    console: 'https://platform.xiaomimimo.com/',
    where: '小米 MiMo 开放平台获取',
    whereHasNoAddress: true,
    warning: '',
  },
]

// The where-to text of a card: the console's host name, then the steps.
export function whereText(card) {
  if (card.whereHasNoAddress) return card.where
  return `${new URL(card.console).host} ${card.where}`
}

export const MISSING_KEYS_TITLE = '🔑 还差几把 API Key'

// The missing-keys dialog's text, or null when every key is set.
export function missingKeysText(cfg) {
  const lines = KEY_CARDS.filter((c) => !isKeySet(cfg[c.field])).map((c) => `· ${c.name}（${c.use}）`)
  if (lines.length === 0) return null
  return `以下 API Key 还没配置，用到对应功能前请在下方填写：\n${lines.join('\n')}`
}

export const ASR_OPTIONS = [
  { value: 'whisper', label: '本地 Whisper（默认）', note: '免费、离线；首次要下模型。0 key', key: null },
  { value: 'aliyun', label: '阿里云 Paraformer', note: '云端、快；复用「阿里云百炼」的 key', key: 'aliyun_key' },
  { value: 'volcano', label: '火山大模型识别', note: '云端、快、新；复用「火山」的令牌', key: 'volcano_key' },
]

export const SEMANTIC_OPTIONS = [
  { value: 'deepseek', label: 'DeepSeek（默认）', note: 'deepseek-v4-pro（旗舰）', key: 'deepseek_key' },
  { value: 'qwen', label: '通义千问', note: 'qwen3-max（旗舰）· 复用阿里云百炼 key', key: 'aliyun_key' },
  { value: 'zhipu', label: '智谱 GLM', note: 'glm-5.2（现役旗舰）', key: 'zhipu_key' },
  { value: 'minimax', label: 'MiniMax', note: 'MiniMax-M2.1（旗舰）· 复用已配 key', key: 'minimax_key' },
  { value: 'mimo', label: '小米 MiMo', note: 'mimo-v2.5-pro（旗舰）· 复用已配 key', key: 'mimo_key' },
  { value: 'custom', label: '自定义（OpenAI 兼容）', note: '任意 /chat/completions', key: null },
]

export const KEY_MISSING_NOTE = '未配 key（去 API Key 页）'

// An option whose key is not set cannot be chosen; the stored choice stays.
export const optionLacksKey = (cfg, option) => option.key != null && !isKeySet(cfg[option.key])

export const WHISPER_MODELS = [
  { value: 'small', label: 'small（最快）' },
  { value: 'medium', label: 'medium（平衡）' },
  { value: 'large-v3', label: 'large-v3（最准，默认）' },
]

export const ENGINES = [
  { key: 'minimax', label: 'MiniMax' },
  { key: 'aliyun', label: '阿里云百炼' },
  { key: 'volcano', label: '火山引擎' },
  { key: 'edge_tts', label: 'Edge-TTS' },
  { key: 'custom_api', label: '自定义 API' },
  { key: 'recording', label: '复录 mp3' },
]

export const engineLabel = (key) => (ENGINES.find((e) => e.key === key) || { label: key }).label

// The engines without built-in voices: list_preset_voices is not asked.
export const hasPresets = (engine) => engine !== 'custom_api' && engine !== 'recording'

const CURRENT_VOICE_FIELD = {
  minimax: 'minimax_current',
  aliyun: 'aliyun_current',
  volcano: 'volcano_current',
  edge_tts: 'edge_voice',
}

// The field that holds an engine's current voice.
export const currentVoiceField = (engine) => CURRENT_VOICE_FIELD[engine] ?? 'custom_api_current'

// The voices of the user's own list that belong to an engine.
export const ownVoices = (cfg, engine) => (cfg.custom_voices || []).filter((v) => v && v.source === engine)

// Preview needs the engine's key; the alert names the provider so.
const PREVIEW_KEY = {
  minimax: { field: 'minimax_key', name: 'MiniMax' },
  aliyun: { field: 'aliyun_key', name: '阿里云百炼' },
  volcano: { field: 'volcano_key', name: '火山' },
}

// The alert text when a preview of `engine` cannot run for want of a key,
// else null.
export function previewKeyAlert(cfg, engine) {
  const need = PREVIEW_KEY[engine]
  if (!need || isKeySet(cfg[need.field])) return null
  return `请先在「API Key」页填写 ${need.name} 的 key，才能试听 / 生成配音`
}

// The add box's hint per engine; edge_tts has no add box at all.
export const ADD_HINTS = {
  minimax:
    '上传一段清晰人声（mp3/wav/m4a，约 10~30 秒）一键克隆；或下面填控制台已有 voice_id。⚠️ 克隆会调付费接口，别对同一样本重复点。',
  aliyun: '百炼控制台「声音复刻」创建，ID 形如 cosyvoice-…',
  volcano: 'ID 形如 S_…（火山控制台声音复刻）',
}
export const hasAddBox = (engine) => Object.prototype.hasOwnProperty.call(ADD_HINTS, engine)

// Standard base64 (with padding) to bytes. Throws on text that is not base64.
export function base64ToBytes(text) {
  const bin = atob(text)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

// The core's fresh record with `fields` taken over from the local one: what
// the view holds after a voice command, so edits made while it ran survive.
export function withFieldsFrom(fresh, local, fields) {
  const next = mergeLlmConfig(fresh)
  for (const f of fields) if (Object.prototype.hasOwnProperty.call(local, f)) next[f] = copyRecord(local[f])
  return next
}
