#include "tts/voices.h"

#include <set>

#include "lib/base64.h"
#include "lib/utf8.h"

namespace velmora::tts {

namespace {

struct Row {
  const char* id;
  const char* name;
};

constexpr Row kMinimax[] = {
    {"hunyin_6", "中文-男-刚子"},
    {"Chinese (Mandarin)_Radio_Host", "中文-男-强哥"},
    {"Chinese (Mandarin)_News_Anchor", "中文-女-萱子"},
    {"Chinese (Mandarin)_Mature_Woman", "中文-女-小梅"},
    {"Chinese (Mandarin)_Warm_Bestie", "中文-女-英子"},
    {"English_expressive_narrator", "英文-男-Henry"},
    {"English_magnetic_voiced_man", "英文-男-Oliver"},
    {"English_radiant_girl", "英文-女-Lily"},
    {"English_compelling_lady1", "英文-女-Anna"},
};

constexpr Row kAliyun[] = {
    {"longanyang", "龙安洋 (阳光大男孩)"},      {"longanhuan", "龙安欢 (欢脱元气女)"},
    {"longhuhu_v3", "龙呼呼 (天真女童)"},       {"longpaopao_v3", "龙泡泡 (飞天泡泡)"},
    {"longjielidou_v3", "龙杰力豆 (阳光顽皮男)"}, {"longxian_v3", "龙仙 (豪放可爱女)"},
    {"longling_v3", "龙铃 (稚气呆板女)"},       {"longshanshan_v3", "龙闪闪 (戏剧童声)"},
    {"longniuniu_v3", "龙牛牛 (阳光男童)"},     {"longfei_v3", "龙飞 (热血磁性男)"},
    {"longxiaochun_v3", "龙小淳 (知性积极女)"}, {"longxiaoxia_v3", "龙小夏 (沉稳权威女)"},
    {"longyumi_v3", "YUMI (正经青年女)"},       {"longanyun_v3", "龙安昀 (居家暖男)"},
    {"longanwen_v3", "龙安温 (优雅知性女)"},    {"longanli_v3", "龙安莉 (利落从容女)"},
    {"longanlang_v3", "龙安朗 (清爽利落男)"},   {"longyingmu_v3", "龙应沐 (优雅知性女)"},
    {"longyingxiao_v3", "龙应笑 (清甜推销女)"}, {"longyingxun_v3", "龙应询 (年轻青涩男)"},
    {"longyingjing_v3", "龙应静 (低调冷静女)"}, {"longyingling_v3", "龙应聆 (温和共情女)"},
    {"longyingtao_v3", "龙应桃 (温柔淡定女)"},  {"longantai_v3", "龙安台 (嗲甜台湾女)"},
    {"longhua_v3", "龙华 (元气甜美女)"},        {"longcheng_v3", "龙橙 (智慧青年男)"},
    {"longze_v3", "龙泽 (温暖元气男)"},         {"longzhe_v3", "龙哲 (呆板大暖男)"},
    {"longyan_v3", "龙颜 (温暖春风女)"},        {"longxing_v3", "龙星 (温婉邻家女)"},
    {"longtian_v3", "龙天 (磁性理智男)"},       {"longjiaxin_v3", "龙嘉欣 (优雅粤语女)"},
    {"longjiayi_v3", "龙嘉怡 (知性粤语女)"},    {"longanyue_v3", "龙安粤 (欢脱粤语男)"},
    {"longlaotie_v3", "龙老铁 (东北直率男)"},   {"longshange_v3", "龙陕哥 (原味陕北男)"},
    {"longanmin_v3", "龙安闽 (清纯萝莉女)"},
};

constexpr Row kEdge[] = {
    {"zh-CN-XiaoxiaoNeural", "晓晓 (中文-女)"},
    {"zh-CN-XiaoyiNeural", "晓伊 (中文-女)"},
    {"zh-CN-YunjianNeural", "云健 (中文-男)"},
    {"zh-CN-YunxiNeural", "云希 (中文-男)"},
    {"zh-CN-YunxiaNeural", "云夏 (中文-男)"},
    {"zh-CN-YunyangNeural", "云扬 (中文-男)"},
    {"zh-CN-liaoning-XiaobeiNeural", "晓北 (东北话-女)"},
    {"en-US-AvaMultilingualNeural", "Ava (英文-女-多语)"},
    {"en-US-GuyNeural", "Guy (英文-男)"},
    {"en-US-AndrewNeural", "Andrew (英文-男)"},
    {"en-AU-NatashaNeural", "Natasha (英文-女-澳)"},
    {"en-AU-WilliamMultilingualNeural", "William (英文-男-澳)"},
};

constexpr Row kVolcanoNamed[] = {
    {"zh_female_vv_uranus_bigtts", "Vivi 2.0"},
    {"zh_female_qingxinnvsheng_uranus_bigtts", "清新女声 2.0"},
    {"zh_female_tianmeixiaoyuan_uranus_bigtts", "甜美小源 2.0"},
    {"zh_female_shuangkuaisisi_uranus_bigtts", "爽快思思 2.0"},
    {"zh_female_linjianvhai_uranus_bigtts", "邻家女孩 2.0"},
    {"zh_female_sophie_uranus_bigtts", "魅力苏菲 2.0"},
    {"zh_female_meilinvyou_uranus_bigtts", "魅力女友 2.0"},
    {"zh_female_wenroumama_uranus_bigtts", "温柔妈妈 2.0"},
    {"zh_female_wenroushunv_uranus_bigtts", "温柔淑女 2.0"},
    {"zh_female_tvbnv_uranus_bigtts", "TVB女声 2.0"},
    {"zh_female_gaolengyujie_uranus_bigtts", "高冷御姐 2.0"},
    {"zh_male_m191_uranus_bigtts", "云舟 2.0"},
    {"zh_male_taocheng_uranus_bigtts", "小天 2.0"},
    {"zh_male_shaonianzixin_uranus_bigtts", "少年梓辛 2.0"},
    {"zh_male_ruyaqingnian_uranus_bigtts", "儒雅青年 2.0"},
    {"zh_male_wennuanahu_uranus_bigtts", "温暖阿虎 2.0"},
    {"zh_male_huolixiaoge_uranus_bigtts", "活力小哥 2.0"},
    {"zh_male_aojiaobazong_uranus_bigtts", "傲娇霸总 2.0"},
};

// Ids without "_uranus_bigtts", with their category labels.
constexpr Row kVolcanoLabelled[] = {
    {"zh_female_cancan", "角色扮演"},      {"zh_female_sajiaoxuemei", "角色扮演"}, {"zh_female_peiqi", "视频配音"},
    {"zh_male_sunwukong", "视频配音"},     {"zh_female_xiaoxue", "有声阅读"},      {"zh_male_dayi", "视频配音"},
    {"zh_female_mizai", "视频配音"},       {"zh_female_jitangnv", "视频配音"},     {"zh_female_liuchangnv", "视频配音"},
    {"zh_male_ruyayichen", "视频配音"},    {"zh_female_zhishuaiyingzi", "角色扮演"}, {"zh_male_silang", "角色扮演"},
    {"zh_male_qingcang", "角色扮演"},      {"zh_male_xionger", "角色扮演"},        {"zh_female_yingtaowanzi", "角色扮演"},
    {"zh_male_lanyinmianbao", "角色扮演"}, {"zh_female_gufengshaoyu", "角色扮演"}, {"zh_male_baqiqingshu", "有声阅读"},
    {"zh_male_xuanyijieshuo", "有声阅读"}, {"zh_male_lubanqihao", "角色扮演"},     {"zh_female_linxiao", "角色扮演"},
    {"zh_female_lingling", "角色扮演"},    {"zh_female_chunribu", "角色扮演"},     {"zh_male_tangseng", "角色扮演"},
    {"zh_male_zhuangzhou", "角色扮演"},    {"zh_male_zhubajie", "角色扮演"},       {"zh_female_ganmaodianyin", "角色扮演"},
    {"zh_female_nvleishen", "角色扮演"},   {"zh_female_wuzetian", "角色扮演"},     {"zh_female_gujie", "角色扮演"},
    {"zh_female_shaoergushi", "有声阅读"},
};

bool english_id(std::string_view id) {
  const std::string lower = ascii_lower(id);
  return lower.starts_with("en-") || lower.starts_with("english");
}

template <size_t N>
std::vector<Voice> rows(const Row (&table)[N], VoiceSource source) {
  std::vector<Voice> out;
  for (const Row& r : table) out.push_back({r.id, r.name, source, english_id(r.id), std::nullopt, std::nullopt});
  return out;
}

}  // namespace

std::string volcano_short_name(std::string_view id) {
  std::string_view s = id;
  while (s.starts_with("zh_female_")) s.remove_prefix(10);
  while (s.starts_with("zh_male_")) s.remove_prefix(8);
  while (s.ends_with("_uranus_bigtts")) s.remove_suffix(14);
  return std::string(s);
}

std::vector<Voice> list_preset_voices(VoiceSource source) {
  switch (source) {
    case VoiceSource::kMinimax: return rows(kMinimax, source);
    case VoiceSource::kAliyun: return rows(kAliyun, source);
    case VoiceSource::kEdgeTts: return rows(kEdge, source);
    case VoiceSource::kVolcano: {
      std::vector<Voice> out;
      std::set<std::string> seen;
      auto add = [&](std::string id, std::string name) {
        if (seen.insert(id).second) out.push_back({id, name, source, false, std::nullopt, std::nullopt});
      };
      for (const Row& r : kVolcanoNamed) add(r.id, r.name);
      for (const Row& r : kVolcanoLabelled) {
        const std::string id = std::string(r.id) + "_uranus_bigtts";
        add(id, std::string(r.name) + " (" + volcano_short_name(id) + ")");
      }
      return out;
    }
    case VoiceSource::kCustomApi:
    case VoiceSource::kRecording: return {};
  }
  return {};
}

Result<VoiceToAdd> check_voice_to_add(std::string_view source, std::string_view voice_id, std::string_view name) {
  VoiceToAdd v{std::string(trim_unicode_space(voice_id)), std::string(trim_unicode_space(name)), VoiceSource::kMinimax};
  if (v.name.empty()) return fail("请先给音色起个名字");
  if (v.id.empty()) return fail("音色 ID 不能为空");
  if (source == "volcano") {
    if (v.id.size() < 2 || !v.id.starts_with("S_")) return fail("火山音色 ID 应以 S_ 开头（火山控制台声音复刻训练）");
    v.source = VoiceSource::kVolcano;
  } else if (source == "minimax") {
    v.source = VoiceSource::kMinimax;
  } else if (source == "aliyun") {
    if (!v.id.starts_with("cosyvoice-")) return fail("阿里云音色 ID 应以 cosyvoice- 开头（百炼控制台声音复刻创建）");
    v.source = VoiceSource::kAliyun;
  } else {
    return fail("未知引擎");
  }
  return v;
}

void add_or_rename_voice(std::vector<Voice>& voices, const VoiceToAdd& v) {
  for (Voice& existing : voices) {
    if (existing.id == v.id) {
      existing.name = v.name;
      return;
    }
  }
  voices.push_back({v.id, v.name, v.source, false, std::nullopt, std::nullopt});
}

Result<std::string> preview_voice(std::string_view source, const std::string& voice_id, const std::string& text,
                                  const LlmConfig& cfg, const EngineFactory& engines) {
  const std::string sample = trim_unicode_space(text).empty() ? std::string(kPreviewDefaultText) : text;
  std::unique_ptr<SpeechEngine> engine = engines ? engines(source, cfg) : make_engine(source, cfg);
  if (!engine) return fail("该引擎试听下一步接入（自定义/复录 随后移植）");
  auto audio = synthesize_audio(*engine, voice_id, sample);
  if (!audio) return fail(audio.error());
  return base64_encode(reinterpret_cast<const uint8_t*>(audio->data()), audio->size());
}

}  // namespace velmora::tts
