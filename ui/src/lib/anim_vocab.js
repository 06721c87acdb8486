// Anchors and effects an animation template offers, value and label, in the
// order the template editor lists them.
export const ANCHORS = [
  ['origin', '原位'], ['center', '中心'], ['left', '左外'], ['right', '右外'], ['top', '上外'],
  ['bottom', '下外'], ['tl', '左上'], ['tr', '右上'], ['bl', '左下'], ['br', '右下'],
]
const NAMES = 'fadeIn 淡入淡出,zoomIn 放大进,rotate 旋转,bounce 弹跳,shakeX 左右抖,shakeY 上下抖,headShake 摇头,swing 摇摆,pulse 脉冲,heartBeat 心跳,jello 果冻,rubberBand 橡皮筋,flash 闪烁,tada 探戈,flipX 翻转X,flipY 翻转Y,roll 翻滚,wobble 晃动,flip 翻转,spinCCW 逆旋转,pop 弹出,squish 压扁,stretch 拉伸,vibrate 震动,floatY 上下浮,glow 发光,blink 闪烁2,jump 跳跃,twist 扭转,expand 放大脉冲,wave 波浪,zoomBounce 缩放回弹,slideWiggle 滑动摆,circle 同心圆,wipeR 右擦入,wipeD 下擦入,diamond 菱形开,boxIn 方框开,splitH 中分开,blurIn 模糊进,glitch 故障闪,hue 幻彩,grayIn 褪色进,cube 立方翻,foldDown 翻牌,accordionV 纵向展,accordionH 横向展,neon 霓虹,swingIn 吊入,dropBounce 落弹,zoomThrough 穿越,skewPop 斜切弹,elastic 弹性,cvBlinds 🎞百叶窗,cvAccordion 🎞手风琴,cvParticles 🎞粒子消散,cvShatter 🎞碎裂,cvMosaic 🎞马赛克溶,cvSpiral 🎞漩涡,cvColumns 🎞列帘,cvRows 🎞行帘,cvChecker 🎞棋盘,cvPixelate 🎞像素聚焦,cvRipple 🎞水波纹,cvSpotlight 🎞光斑扫,cvStar 🎞星形绽放,cvSwirlIn 🎞旋涡吸入,cvFlipGrid 🎞翻格阵'
export const EFFECTS = NAMES.split(',').map((p) => p.split(' '))

// The preview box's starting offset at an anchor, in percent of its size.
export function previewOffset(anchor) {
  const o = { left: [-130, 0], right: [130, 0], top: [0, -130], bottom: [0, 130], tl: [-130, -130], tr: [130, -130], bl: [-130, 130], br: [130, 130] }
  return o[anchor] || [0, 0]
}
